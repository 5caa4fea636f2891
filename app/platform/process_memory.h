#pragma once

// The running process's memory use, as the TUN memory watchdog samples it, the trim of its
// working set while the window is hidden, and the heap's free pages handed back meanwhile.
//
// Threads: reentrant.

#include <QtGlobal>

#include <optional>

class ProcessMemory {
public:
    virtual ~ProcessMemory() = default;

    // The resident set size in bytes; none when the platform cannot tell.
    virtual std::optional<qint64> residentSetBytes() const = 0;

    // Hands the heap's free pages back to the system now, through the allocator the process
    // runs on; live memory is untouched. True when the allocator did so.
    virtual bool releaseFreeHeap() = 0;

    // Gives resident memory back to the system: the heap's free pages, and the pages of the
    // read-only file mappings (code, constant data) that no other process maps; those are read
    // back from their files on next use. Memory holding data (the heap, writable mappings) stays:
    // without swap it could not go, and with it, secrets would reach the swap device. True when
    // anything was handed back.
    virtual bool trimWorkingSet() = 0;

    // The platform's process (on Linux, /proc/self/statm and /proc/self/maps).
    static ProcessMemory& system();
};
