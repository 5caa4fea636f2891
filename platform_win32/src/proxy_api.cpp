/*
 * Implements ProxyApi on top of the registry, WinInet, window messages and RAS. Each method
 * converts UTF-16 text and opaque handles to Win32 types, calls through function pointers that
 * bound() resolves per thread, and converts the results back. Registry and RAS methods return the
 * system's result code directly. The WinInet methods return false instead and leave the code in a
 * thread-local that lastError() reads, so that call must come from the same thread.
 */
#include "platform_win32/proxy_api.h"

#include "win32_util.h"

#include <ras.h>
#include <wininet.h>

#include <algorithm>
#include <optional>

namespace win32 {

namespace {

// rasEnumEntries sizes its array in bytes from this struct, so a build with another packing or
// target must stop here.
static_assert(sizeof(RASENTRYNAMEW) == 1048, "RASENTRYNAMEW of the x64 layout");
// On x64 the list is 4 bytes of size, 4 of padding, an 8-byte pointer, two 4-byte fields and
// another 8-byte pointer: 32. An option is 4 bytes, 4 of padding and an 8-byte union: 16.
static_assert(sizeof(INTERNET_PER_CONN_OPTION_LISTW) == 32 && sizeof(INTERNET_PER_CONN_OPTIONW) == 16);

// Each thread binds the libraries it uses on its first call and keeps them; a failed
// binding is tried again by the next call.
struct Advapi32 {
    // Must stay the first member: members are initialised in declaration order, and the bind calls
    // below read it. The same holds for the other binding structs.
    Library library = detail::systemLibrary(u"advapi32.dll", "advapi32.dll");
    decltype(&::RegOpenKeyExW) open = detail::bind<decltype(&::RegOpenKeyExW)>(library, "RegOpenKeyExW", "advapi32.dll");
    decltype(&::RegQueryValueExW) query = detail::bind<decltype(&::RegQueryValueExW)>(library, "RegQueryValueExW", "advapi32.dll");
    decltype(&::RegSetValueExW) set = detail::bind<decltype(&::RegSetValueExW)>(library, "RegSetValueExW", "advapi32.dll");
    decltype(&::RegDeleteValueW) remove = detail::bind<decltype(&::RegDeleteValueW)>(library, "RegDeleteValueW", "advapi32.dll");
    decltype(&::RegCloseKey) close = detail::bind<decltype(&::RegCloseKey)>(library, "RegCloseKey", "advapi32.dll");
};
struct WinInet {
    Library library = detail::systemLibrary(u"wininet.dll", "wininet.dll");
    decltype(&::InternetQueryOptionW) query
        = detail::bind<decltype(&::InternetQueryOptionW)>(library, "InternetQueryOptionW", "wininet.dll");
    decltype(&::InternetSetOptionW) set = detail::bind<decltype(&::InternetSetOptionW)>(library, "InternetSetOptionW", "wininet.dll");
};
struct User32 {
    Library library = detail::systemLibrary(u"user32.dll", "user32.dll");
    decltype(&::EnumWindows) enumWindows = detail::bind<decltype(&::EnumWindows)>(library, "EnumWindows", "user32.dll");
    decltype(&::SendMessageTimeoutW) send = detail::bind<decltype(&::SendMessageTimeoutW)>(library, "SendMessageTimeoutW", "user32.dll");
};
struct Kernel32 {
    Library library = detail::systemLibrary(u"kernel32.dll", "kernel32.dll");
    decltype(&::GetTickCount64) tick = detail::bind<decltype(&::GetTickCount64)>(library, "GetTickCount64", "kernel32.dll");
    decltype(&::GlobalFree) globalFree = detail::bind<decltype(&::GlobalFree)>(library, "GlobalFree", "kernel32.dll");
};
struct RasApi32 {
    Library library = detail::systemLibrary(u"rasapi32.dll", "rasapi32.dll");
    decltype(&::RasEnumEntriesW) enumEntries = detail::bind<decltype(&::RasEnumEntriesW)>(library, "RasEnumEntriesW", "rasapi32.dll");
};

// If the constructor of T throws, the optional stays empty, which is what lets the next call try
// again. The reference belongs to the calling thread and must not be handed to another.
template <typename T> T& bound()
{
    thread_local std::optional<T> binding;
    if (!binding)
        binding.emplace();
    return *binding;
}

// Saved right after a failed WinInet call, because later API calls may overwrite the system's own
// value. A successful call does not clear it.
thread_local DWORD t_lastError = 0;

HKEY rootKey(RegistryRoot root)
{
    return root == RegistryRoot::localMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// The option list WinInet reads: texts stay alive in `texts` while the call runs.
struct OptionList {
    std::optional<std::wstring> connection;
    std::vector<std::wstring> texts;
    std::vector<INTERNET_PER_CONN_OPTIONW> options;
    INTERNET_PER_CONN_OPTION_LISTW list {};

    // The list holds raw pointers into this object's own members, so use it where it was built: a
    // copy would still point into the original.
    OptionList(const std::optional<std::u16string>& name, std::size_t count)
        : options(count)
    {
        if (name)
            connection = detail::wide(*name);
        // At most one text is added per option, so this reserve rules out reallocation. Growth
        // would move the strings, and the pointers already stored in the options, above all those
        // to short strings kept inline, would dangle.
        texts.reserve(count);
        list.dwSize = sizeof(list);
        // A null name selects the default (LAN) settings rather than a named connection.
        list.pszConnection = connection ? connection->data() : nullptr;
        list.dwOptionCount = static_cast<DWORD>(count);
        list.dwOptionError = 0;
        list.pOptions = options.data();
    }
};

// The option's Value is a union; this decides whether its number or its text pointer is the member
// in use, both when querying and when setting.
bool isNumberOption(std::uint32_t option)
{
    return option == INTERNET_PER_CONN_FLAGS || option == 10; // INTERNET_PER_CONN_FLAGS_UI
}

class SystemProxyApi final : public ProxyApi {
public:
    long regOpenKey(RegistryRoot root, const std::u16string& subkey, std::uint32_t access, Handle* key) override
    {
        HKEY opened = nullptr;
        const std::wstring name = detail::wide(subkey);
        const LONG result = bound<Advapi32>().open(rootKey(root), name.c_str(), 0, access, &opened);
        // The caller's key is written only on success; otherwise it keeps its earlier value.
        if (result == ERROR_SUCCESS)
            *key = detail::toHandle(opened);
        return result;
    }

    // Without a buffer this asks only for type and size. With one, *size is the capacity going in
    // and the value's byte count coming out. For a 10-byte value and a capacity of 4 the result is
    // ERROR_MORE_DATA, the buffer keeps 4 bytes and *size becomes 10, so the caller can retry with
    // enough room.
    long regQueryValue(Handle key, const std::u16string& name, std::uint32_t* type, Bytes* buffer, std::uint32_t* size) override
    {
        const std::wstring value = detail::wide(name);
        DWORD kind = 0;
        DWORD bytes = buffer ? *size : 0;
        LONG result = 0;
        if (!buffer) {
            result = bound<Advapi32>().query(detail::handleOf<HKEY>(key), value.c_str(), nullptr, &kind, nullptr, &bytes);
        } else {
            // A zero capacity still passes a buffer, so the call is a fetch, not a probe.
            buffer->assign(std::max<std::size_t>(bytes, 1), 0);
            result = bound<Advapi32>().query(detail::handleOf<HKEY>(key), value.c_str(), nullptr, &kind, buffer->data(), &bytes);
            // Runs before *size is updated below, so on failure the buffer returns to the capacity
            // the caller asked for, including 0 when one byte was allocated.
            buffer->resize(result == ERROR_SUCCESS ? bytes : *size);
        }
        if (result == ERROR_SUCCESS || result == ERROR_MORE_DATA) {
            *type = kind;
            *size = bytes;
        }
        return result;
    }

    // The size is in bytes, and the data goes through unchanged, so string values must already
    // contain their terminating NUL.
    long regSetValue(Handle key, const std::u16string& name, std::uint32_t type, const Bytes& data) override
    {
        const std::wstring value = detail::wide(name);
        return bound<Advapi32>().set(
            detail::handleOf<HKEY>(key), value.c_str(), 0, type, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()));
    }

    long regDeleteValue(Handle key, const std::u16string& name) override
    {
        const std::wstring value = detail::wide(name);
        return bound<Advapi32>().remove(detail::handleOf<HKEY>(key), value.c_str());
    }

    long regCloseKey(Handle key) override { return bound<Advapi32>().close(detail::handleOf<HKEY>(key)); }

    bool internetQueryPerConnectionOptions(
        const std::optional<std::u16string>& connection, std::vector<PerConnectionOption>& options) override
    {
        WinInet& wininet = bound<WinInet>();
        // Bound before the query, so a binding failure throws before WinInet has allocated any
        // text that would need freeing.
        Kernel32& kernel = bound<Kernel32>();
        OptionList list(connection, options.size());
        for (std::size_t i = 0; i < options.size(); ++i)
            list.options[i].dwOption = options[i].option;
        DWORD size = sizeof(list.list);
        if (!wininet.query(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list.list, &size)) {
            t_lastError = ::GetLastError();
            return false;
        }
        // Every text WinInet returned is ours to free, also those of options read as numbers.
        for (std::size_t i = 0; i < options.size(); ++i) {
            INTERNET_PER_CONN_OPTIONW& option = list.options[i];
            if (isNumberOption(options[i].option)) {
                options[i].number = option.Value.dwValue;
                continue;
            }
            wchar_t* text = option.Value.pszValue;
            // The text is copied before GlobalFree releases it. A null pointer becomes nullopt,
            // which stays distinct from an empty string.
            options[i].text = text ? std::optional<std::u16string>(detail::utf16(text)) : std::nullopt;
            if (text)
                kernel.globalFree(text);
        }
        return true;
    }

    bool internetSetPerConnectionOptions(
        const std::optional<std::u16string>& connection, const std::vector<PerConnectionOption>& options) override
    {
        WinInet& wininet = bound<WinInet>();
        OptionList list(connection, options.size());
        for (std::size_t i = 0; i < options.size(); ++i) {
            INTERNET_PER_CONN_OPTIONW& option = list.options[i];
            option.dwOption = options[i].option;
            if (isNumberOption(options[i].option)) {
                option.Value.dwValue = options[i].number;
            } else if (options[i].text) {
                // The string is stored in the list first and the pointer taken from the stored
                // copy, since WinInet reads it only during the set call below.
                list.texts.push_back(detail::wide(*options[i].text));
                option.Value.pszValue = list.texts.back().data();
            } else {
                option.Value.pszValue = nullptr;
            }
        }
        if (!wininet.set(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list.list, sizeof(list.list))) {
            t_lastError = ::GetLastError();
            return false;
        }
        return true;
    }

    // Sends an option that carries no data, with a null handle so that it does not apply to one
    // session only.
    bool internetSetOption(std::uint32_t option) override
    {
        if (!bound<WinInet>().set(nullptr, option, nullptr, 0)) {
            t_lastError = ::GetLastError();
            return false;
        }
        return true;
    }

    std::uint32_t lastError() override
    {
        bound<Kernel32>();
        return t_lastError;
    }

    std::uint64_t tickCountMs() override { return bound<Kernel32>().tick(); }

    std::vector<Handle> enumTopLevelWindows() override
    {
        std::vector<Handle> windows;
        bound<User32>().enumWindows(
            [](HWND window, LPARAM list) -> BOOL {
                // The lambda captures nothing so that it can convert to a C callback; the vector
                // travels through the LPARAM instead. Returning TRUE continues the enumeration.
                reinterpret_cast<std::vector<Handle>*>(list)->push_back(detail::toHandle(window));
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&windows));
        return windows;
    }

    // The call is synchronous, so the local text outlives its use by the receiver. The outcome is
    // not reported to the caller.
    void sendSettingChange(Handle window, const std::u16string& area, std::uint32_t flags, std::uint32_t timeoutMs) override
    {
        const std::wstring text = detail::wide(area);
        DWORD_PTR result = 0;
        bound<User32>().send(
            detail::handleOf<HWND>(window), WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(text.c_str()), flags, timeoutMs, &result);
    }

    // Without a buffer this asks only for the needed bytes and entry count. With one, RAS fills a
    // native array whose records are then copied back into the caller's buffer.
    std::uint32_t rasEnumEntries(std::vector<RasEntryNameRecord>* buffer, std::uint32_t* size, std::uint32_t* count) override
    {
        RasApi32& ras = bound<RasApi32>();
        DWORD bytes = *size;
        DWORD entries = *count;
        if (!buffer) {
            const DWORD result = ras.enumEntries(nullptr, nullptr, nullptr, &bytes, &entries);
            *size = bytes;
            *count = entries;
            return result;
        }
        // At least one record is allocated, so RAS gets a valid pointer even for an empty buffer.
        std::vector<RASENTRYNAMEW> records(std::max<std::size_t>(buffer->size(), 1));
        if (!buffer->empty())
            records[0].dwSize = (*buffer)[0].size;
        // Caps the stated size at what was really allocated: two records allow 2 * 1048 = 2096
        // bytes, even if the caller claims more.
        bytes = std::min<DWORD>(bytes, static_cast<DWORD>(records.size() * sizeof(RASENTRYNAMEW)));
        const DWORD result = ras.enumEntries(nullptr, nullptr, records.data(), &bytes, &entries);
        *size = bytes;
        *count = entries;
        for (std::size_t i = 0; i < buffer->size(); ++i) {
            const RASENTRYNAMEW& record = records[i];
            std::size_t units = 0;
            // The bound stops the scan inside the array when no NUL is present. For "abc" units is
            // 3 and 4 units are kept; a completely filled array keeps just its own length.
            while (units < RAS_MaxEntryName + 1 && record.szEntryName[units] != L'\0')
                ++units;
            // The name keeps its NUL when the record holds one.
            const std::size_t kept = std::min<std::size_t>(units + 1, RAS_MaxEntryName + 1);
            (*buffer)[i].size = record.dwSize;
            (*buffer)[i].name = detail::utf16(std::wstring_view(record.szEntryName, kept));
        }
        return result;
    }
};

} // namespace

std::unique_ptr<ProxyApi> makeSystemProxyApi()
{
    return std::make_unique<SystemProxyApi>();
}

} // namespace win32
