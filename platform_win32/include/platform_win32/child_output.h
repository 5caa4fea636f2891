#pragma once

// A short-lived child program's standard output: the child gets exactly the environment it is
// given, no window and no standard input, and inherits nothing but the write end of its
// output pipe (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), whatever else the process holds
// inheritable. Its run and its output are bounded.
//
// Threads: reentrant; the call blocks until the child ends or a limit is reached.

#include "platform_win32/common.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace win32 {

struct OutputLimits {
    std::uint32_t waitMs = 10000;
    std::size_t outputBytes = 65536;
};

// Runs application (a full path) with the command line and the environment ("NAME=value"
// each; an empty list gives an empty environment). Standard output and error go to one pipe.
// The output up to the byte limit once the child has ended (a child still writing past the
// limit is ended then); none when it cannot be started or outlives the wait limit (it is
// ended).
std::optional<std::string> runCapturingOutput(const std::u16string& application, const std::u16string& commandLine,
    const std::vector<std::u16string>& environment, OutputLimits limits = {});

} // namespace win32
