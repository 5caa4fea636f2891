#pragma once

// GetSystemFirmwareTable of kernel32, bound once per process. Provider 'RSMB' (0x52534D42)
// table 0 is the raw SMBIOS data: an 8-byte header (calling method, major and minor version,
// DMI revision, table length as little-endian 32 bits) followed by the structure table.
//
// Threads: reentrant.

#include "platform_win32/common.h"

namespace win32 {

inline constexpr std::uint32_t kRawSmbiosProvider = 0x52534D42;

// Bytes of the table: its size when buffer is null or too small, the bytes written
// otherwise; 0 when there is no such table. Throws BindingError when the function is missing.
std::uint32_t getSystemFirmwareTable(std::uint32_t provider, std::uint32_t tableId, void* buffer, std::uint32_t size);

} // namespace win32
