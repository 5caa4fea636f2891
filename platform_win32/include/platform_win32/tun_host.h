#pragma once

// What TUN mode asks of Windows: the host's architecture (IsWow64Process2, looked up in
// kernel32 because Windows before 10 1511 lacks it), administrator rights (IsUserAnAdmin),
// the Wintun driver service (OpenSCManagerW, OpenServiceW), the driver installer beside the
// executable, and the elevated restart (ShellExecuteW "runas").
//
// Threads: the thread that owns the window for shellExecuteRunAs (the consent prompt is modal
// to it); the rest reentrant.

#include "platform_win32/common.h"

#include <string>
#include <vector>

namespace win32 {

inline constexpr std::uint16_t kImageFileMachineArm64 = 0xAA64;

// IsWow64Process2 on the current process: true only when it succeeds and the native machine
// is ARM64. A missing function or a failure gives false.
bool isArm64Host();
// The native machine IsWow64Process2 reports; 0 when the function is missing or fails.
std::uint16_t nativeMachine();
// IsUserAnAdmin() non-zero.
bool isUserAnAdmin();
// OpenSCManagerW(SC_MANAGER_CONNECT) then OpenServiceW(name, SERVICE_QUERY_STATUS); every
// handle closed. False when either fails.
bool isServiceRegistered(const std::u16string& name);

// The full path of the running executable (GetModuleFileNameW, the buffer doubled until the
// path fits); empty when it cannot be read.
std::u16string executablePath();
// "<directory of the executable>\wintun_installer.exe"; empty without an executable path.
std::u16string driverInstallerPath();
bool isRegularFile(const std::u16string& path);

// CommandLineToArgvW(GetCommandLineW()) without the program name; empty when it fails.
std::vector<std::u16string> startArguments();
// CommandLineToArgvW of a command line (the program name included).
std::vector<std::u16string> splitCommandLine(const std::u16string& commandLine);

// The Windows command-line form of arguments, which CommandLineToArgvW reads back: an empty
// argument is "", one without white space, quote or backslash stays; any other is quoted,
// with 2n+1 backslashes before a quote, 2n at the end and n elsewhere.
std::u16string quoteArgument(const std::u16string& argument);
std::u16string joinArguments(const std::vector<std::u16string>& arguments);

enum class RunAsResult { spawned, cancelled, failed };
// ShellExecuteW's answer: above 32 started, 5 (a declined consent prompt) cancelled, else failed.
RunAsResult runAsResultFor(std::intptr_t shellExecuteResult);
// ShellExecuteW(no window, "runas", exe, parameters, "" (not NULL), SW_SHOWNORMAL).
RunAsResult shellExecuteRunAs(const std::u16string& executable, const std::u16string& parameters);

} // namespace win32
