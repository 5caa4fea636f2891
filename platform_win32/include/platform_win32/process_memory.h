#pragma once

// The process's working set: the trim that gives memory back while the window is hidden
// (K32EmptyWorkingSet on GetCurrentProcess, bound once from kernel32), its size
// (K32GetProcessMemoryInfo), and the C runtime heap's free pages handed back (HeapCompact).
//
// Threads: reentrant.

#include "platform_win32/common.h"

#include <optional>
#include <string>

namespace win32 {

struct TrimResult {
    bool emptied = false;
    // Why the trim could not be tried (function missing); empty when it was.
    std::string unavailable;
};

TrimResult emptyWorkingSet();

// Releases the C runtime heap's unused pages to the system; false when the runtime refuses.
bool releaseFreeHeap();

// The working set in bytes; none when the call fails.
std::optional<std::int64_t> workingSetBytes();

} // namespace win32
