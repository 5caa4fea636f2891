#pragma once

// Decides whether a found core library may be loaded, before it is opened. The Linux
// check pins the file's SHA-256; the Windows form asks PowerShell for the Authenticode
// signer. Either way a library that cannot be checked is not loaded.
//
// Threads: main thread; the Future completes on the main thread and never fails.

#include "app/runtime/future.h"

#include <QString>

#include <functional>

class CoreLibraryVerifier {
public:
    using LogSink = std::function<void(const QString& line)>;

    virtual ~CoreLibraryVerifier() = default;

    // path is opened as given; shownPath is the form log lines may carry.
    virtual Future<bool> verify(const QString& path, const QString& shownPath) = 0;
};
