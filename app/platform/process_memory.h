#pragma once

// The running process's memory use, as the TUN memory watchdog samples it.
//
// Threads: reentrant.

#include <QtGlobal>

#include <optional>

class ProcessMemory {
public:
    virtual ~ProcessMemory() = default;

    // The resident set size in bytes; none when the platform cannot tell.
    virtual std::optional<qint64> residentSetBytes() const = 0;

    // The platform's reading (on Linux, /proc/self/statm).
    static ProcessMemory& system();
};
