#pragma once

// How secure storage holds its master key in this process run. The index order is part of
// the diagnostics (a published key state names the mode by it).

#include <QString>

enum class StorageKeyMode {
    uninitialized = 0, // no initialisation has finished yet
    wrap = 1, // master key wrapped by a key-encryption key; never entered by this build
    legacy = 2, // master key derived from the host binding and the install salt
    locked = 3, // no key: protected names are neither readable nor writable
};

// "uninitialized", "wrap", "legacy", "locked".
QString storageKeyModeName(StorageKeyMode mode);
// "StorageKeyMode." followed by the name.
QString storageKeyModeText(StorageKeyMode mode);
