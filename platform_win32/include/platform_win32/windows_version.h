#pragma once

// The Windows version: the numbers RtlGetVersion reports (GetVersionExW lies to programs
// without a manifest), the version text in the runtime's form ("\"<product name>\" <major>.<minor>
// (Build <build>)", the product name from HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion),
// and the detection rule that turns such a text into numbers, with the output of "cmd /c ver"
// when the text names no known release.
//
// Threads: reentrant.

#include "platform_win32/common.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace win32 {

struct WindowsVersion {
    int major = 10;
    int minor = 0;
    int build = 0;
    bool operator==(const WindowsVersion&) const = default;
};

// RtlGetVersion of ntdll; none when it cannot be bound.
std::optional<WindowsVersion> rtlGetVersion();
// ProductName of the CurrentVersion key; none when missing.
std::optional<std::u16string> productName();
// "\"Windows 10 Pro\" 10.0 (Build 19045)"; the name is left out (with its quotes) when unknown.
std::u16string operatingSystemVersionText();

// The release named in text (Windows 11, 10, 8.1, 8, 7, tested in that order) with the build
// of "Build <digits>"; none when no release is named.
std::optional<WindowsVersion> versionFromText(const std::u16string& text);
// The first "<digits>.<digits>.<digits>" of "ver"'s output; none without one.
std::optional<WindowsVersion> versionFromVerOutput(const std::string& output);
// The standard output of "cmd /c ver" (the system directory's cmd.exe, no window) with the
// given environment ("NAME=value" each), inheriting nothing but its output pipe, 10 s and
// 64 KiB at most; none when cmd cannot be started or does not end in time.
std::optional<std::string> runVerCommand(const std::vector<std::u16string>& environment);

// versionFromText of the text, else versionFromVerOutput of runVer's output, else 10.0.0.
// Any error gives 10.0.0.
WindowsVersion detectWindowsVersion(const std::u16string& versionText, const std::function<std::optional<std::string>()>& runVer);

} // namespace win32
