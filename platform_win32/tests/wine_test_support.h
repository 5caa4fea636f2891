#pragma once

// What the wine tests share: the reason a case is skipped where wine does not behave as
// Windows does, scratch paths and UTF-16 helpers.

#include "platform_win32/common.h"

#include <gtest/gtest.h>

#include <string>

namespace win32::testing {

// Skips the running test with the named wine difference, and only under wine.
#define SKIP_UNDER_WINE(reason)                                                                                                            \
    do {                                                                                                                                   \
        if (::win32::runningUnderWine())                                                                                                   \
            GTEST_SKIP() << "wine: " << (reason);                                                                                          \
    } while (false)

std::string narrow(const std::u16string& text);
std::u16string widen(const std::string& text);
// A fresh directory under the user's temporary directory, removed with its content by the
// fixture that made it.
std::u16string makeScratchDirectory(const std::string& prefix);
void removeTree(const std::u16string& path);

} // namespace win32::testing
