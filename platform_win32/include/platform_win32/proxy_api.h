#pragma once

// The Windows calls behind the system proxy code, in the shape of each Win32 call (codes in,
// codes out): the registry (advapi32), the WinInet per-connection options and notifications
// (wininet), the top-level window broadcast (user32), the tick count and last error
// (kernel32) and the dial-up entry list (rasapi32). It mirrors WindowsProxyPlatform of the
// application with std types; the adapter joins the two.
//
// Each library is loaded from the system directory and bound on first use by the thread that
// calls it; a library or function that cannot be bound throws BindingError from the call.
//
// lastError() answers the last error that this thread's latest failing WinInet call left,
// taken right after that call, so no later call of the caller's can overwrite it.
//
// Threads: any; every thread binds for itself.

#include "platform_win32/common.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace win32 {

enum class RegistryRoot { currentUser, localMachine };

// One INTERNET_PER_CONN_OPTIONW: a number for the flags, a text for the others.
struct PerConnectionOption {
    std::uint32_t option = 0;
    std::uint32_t number = 0;
    // none stands for a NULL text pointer.
    std::optional<std::u16string> text;
};

// One RASENTRYNAMEW record of the caller's buffer (1048 bytes on x64).
struct RasEntryNameRecord {
    std::uint32_t size = 0;
    std::u16string name; // as the buffer holds it: at most 257 units, possibly without its NUL
};

class ProxyApi {
public:
    virtual ~ProxyApi() = default;

    // advapi32: RegOpenKeyExW, RegQueryValueExW, RegSetValueExW, RegDeleteValueW, RegCloseKey.
    virtual long regOpenKey(RegistryRoot root, const std::u16string& subkey, std::uint32_t access, Handle* key) = 0;
    // With buffer == nullptr a probe: *size receives the size in bytes. Otherwise *size is the
    // buffer's capacity on entry and the bytes returned on exit; the buffer is resized to the
    // capacity and filled.
    virtual long regQueryValue(Handle key, const std::u16string& name, std::uint32_t* type, Bytes* buffer, std::uint32_t* size) = 0;
    virtual long regSetValue(Handle key, const std::u16string& name, std::uint32_t type, const Bytes& data) = 0;
    virtual long regDeleteValue(Handle key, const std::u16string& name) = 0;
    virtual long regCloseKey(Handle key) = 0;

    // wininet: InternetQueryOptionW / InternetSetOptionW with INTERNET_OPTION_PER_CONNECTION_OPTION
    // (75) for a connection (none: the LAN). The query fills the options' values and releases
    // the returned texts with GlobalFree.
    virtual bool internetQueryPerConnectionOptions(
        const std::optional<std::u16string>& connection, std::vector<PerConnectionOption>& options)
        = 0;
    virtual bool internetSetPerConnectionOptions(
        const std::optional<std::u16string>& connection, const std::vector<PerConnectionOption>& options)
        = 0;
    // InternetSetOptionW(NULL, option, NULL, 0).
    virtual bool internetSetOption(std::uint32_t option) = 0;

    // kernel32
    virtual std::uint32_t lastError() = 0;
    virtual std::uint64_t tickCountMs() = 0;

    // user32: EnumWindows, and SendMessageTimeoutW(window, WM_SETTINGCHANGE, 0, area, flags, timeout).
    virtual std::vector<Handle> enumTopLevelWindows() = 0;
    virtual void sendSettingChange(Handle window, const std::u16string& area, std::uint32_t flags, std::uint32_t timeoutMs) = 0;

    // rasapi32 RasEnumEntriesW(NULL, NULL, buffer, &size, &count); buffer == nullptr probes.
    // The records carry in dwSize of the first one; the names of every record come back.
    virtual std::uint32_t rasEnumEntries(std::vector<RasEntryNameRecord>* buffer, std::uint32_t* size, std::uint32_t* count) = 0;
};

// The Win32 implementation (Windows builds only).
std::unique_ptr<ProxyApi> makeSystemProxyApi();

} // namespace win32
