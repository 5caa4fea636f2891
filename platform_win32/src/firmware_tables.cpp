#include "platform_win32/firmware_tables.h"

#include "win32_util.h"

namespace win32 {

std::uint32_t getSystemFirmwareTable(std::uint32_t provider, std::uint32_t tableId, void* buffer, std::uint32_t size)
{
    using GetSystemFirmwareTableFn = UINT(WINAPI*)(DWORD, DWORD, PVOID, DWORD);
    // Bound once; a missing function (before Vista) fails every call the same way.
    static const GetSystemFirmwareTableFn get = [] {
        const Library kernel = detail::systemLibrary(u"kernel32.dll", "kernel32.dll");
        return detail::bind<GetSystemFirmwareTableFn>(kernel, "GetSystemFirmwareTable", "kernel32.dll");
    }();
    return get(provider, tableId, buffer, buffer ? size : 0);
}

} // namespace win32
