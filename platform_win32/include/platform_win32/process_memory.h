#pragma once

// The process's working set: the trim that gives memory back while the window is hidden
// (K32EmptyWorkingSet on GetCurrentProcess, bound once from kernel32) and its size
// (K32GetProcessMemoryInfo).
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

// The working set in bytes; none when the call fails.
std::optional<std::int64_t> workingSetBytes();

} // namespace win32
