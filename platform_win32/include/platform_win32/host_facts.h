#pragma once

// Facts about the machine and the user that key derivation and the device records bind to.
//
// Threads: reentrant.

#include "platform_win32/common.h"

#include <optional>
#include <string>

namespace win32 {

// The registry value "MachineId" of HKLM\SOFTWARE\Microsoft\SQMClient as stored (a braced
// GUID on Windows); none when missing or not a text.
std::optional<std::u16string> sqmMachineId();
// The 32 lower-case hex digits of a GUID text (braces and dashes dropped); none when the text
// is not a GUID.
std::optional<std::string> guidHexDigits(const std::u16string& guid);
// GetComputerNameExW(ComputerNameDnsHostname); none when empty or failing.
std::optional<std::u16string> dnsHostName();
// An environment variable (GetEnvironmentVariableW); none when unset or empty.
std::optional<std::u16string> environmentVariable(const std::u16string& name);

} // namespace win32
