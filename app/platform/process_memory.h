#pragma once

// The running process's memory use, as the TUN memory watchdog samples it, and the trim of
// its working set while the window is hidden.
//
// Threads: reentrant.

#include <QtGlobal>

#include <optional>

class ProcessMemory {
public:
    virtual ~ProcessMemory() = default;

    // The resident set size in bytes; none when the platform cannot tell.
    virtual std::optional<qint64> residentSetBytes() const = 0;

    // Gives resident memory back to the system: the heap's free pages, and the pages of the
    // read-only file mappings (code, constant data) that no other process maps; those are read
    // back from their files on next use. Memory holding data (the heap, writable mappings) stays:
    // without swap it could not go, and with it, secrets would reach the swap device. True when
    // anything was handed back.
    virtual bool trimWorkingSet() = 0;

    // The platform's process (on Linux, /proc/self/statm and /proc/self/maps).
    static ProcessMemory& system();
};
