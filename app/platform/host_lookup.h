#pragma once

// The system resolver: every address of a name, of any family, as the operating system's
// resolver gives them (hosts file, DNS, whatever the machine is set up with).
//
// Threads: main thread; the Future completes on the main thread.

#include "app/runtime/future.h"

#include <QStringList>

class HostLookup {
public:
    static constexpr char kFailed[] = "host_lookup_failed";

    virtual ~HostLookup() = default;

    // The address texts in the resolver's order. A name the resolver cannot answer fails with
    // AppError (code kFailed) carrying the resolver's own message. No time limit of its own.
    virtual Future<QStringList> lookup(const QString& name) = 0;

    static HostLookup& system();
};
