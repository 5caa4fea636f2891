#pragma once

// The SHA-256 digests (lower-case hex) of the core libraries this build may load: the one
// shipped beside the program, set when the build is configured (VELMORA_CORE_LIBRARY_SHA256),
// and in developer builds also devcore's, written when devcore is built. Empty when nothing
// is pinned, and then no core loads.

#include <QStringList>

QStringList pinnedCoreLibraryDigests();
