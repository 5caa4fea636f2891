#pragma once

// Facts about the machine and the user that key derivation and the device records bind to.
//
// Threads: reentrant.

#include "platform_win32/common.h"

#include <optional>
#include <string>

namespace win32 {

// The registry value "MachineId" of HKLM\SOFTWARE\Microsoft\SQMClient as stored (a braced
// GUID on Windows), read from the 64-bit view; none when missing or not a text.
std::optional<std::u16string> sqmMachineId();
// GetComputerNameExW(ComputerNameDnsHostname); none when empty or failing.
std::optional<std::u16string> dnsHostName();
// An environment variable (GetEnvironmentVariableW): empty when set to nothing, none when unset.
std::optional<std::u16string> environmentVariable(const std::u16string& name);
// "USERPROFILE", else "HOME" when USERPROFILE is not set at all; none when the value taken is
// empty (an empty USERPROFILE does not fall back) or neither is set.
std::optional<std::u16string> homeDirectory();

} // namespace win32
