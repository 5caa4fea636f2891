#include "platform_win32/host_facts.h"

#include "win32_util.h"

namespace win32 {

namespace {

// A REG_SZ value as stored, up to its first NUL (a stored text need not end in one).
std::optional<std::u16string> stringValue(HKEY key, const wchar_t* name)
{
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t));
        const LONG result = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got);
        if (result == ERROR_MORE_DATA) {
            size = got; // grew meanwhile
            continue;
        }
        if (result != ERROR_SUCCESS || type != REG_SZ)
            return std::nullopt;
        text.resize(wcsnlen(text.c_str(), got / sizeof(wchar_t)));
        return detail::utf16(text);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::u16string> sqmMachineId()
{
    // The 64-bit view: a 32-bit process would otherwise read the WOW6432Node copy. The key is
    // opened with KEY_WOW64_64KEY because RegGetValueW's RRF_SUBKEY_WOW6464KEY needs Windows 8.
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\SQMClient", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return std::nullopt;
    const std::optional<std::u16string> text = stringValue(key, L"MachineId");
    ::RegCloseKey(key);
    return text;
}

std::optional<std::u16string> dnsHostName()
{
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0)
        return std::nullopt;
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) || size == 0)
        return std::nullopt;
    name.resize(size);
    return detail::utf16(name);
}

std::optional<std::u16string> environmentVariable(const std::u16string& name)
{
    const std::wstring variable = detail::wide(name);
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(variable.c_str(), nullptr, 0);
    if (size == 0)
        return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::u16string>(std::u16string());
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(variable.c_str(), value.data(), size);
    if (length >= size)
        return std::nullopt; // changed meanwhile
    value.resize(length);
    return detail::utf16(value);
}

std::optional<std::u16string> homeDirectory()
{
    std::optional<std::u16string> home = environmentVariable(u"USERPROFILE");
    if (!home)
        home = environmentVariable(u"HOME");
    return home && !home->empty() ? home : std::nullopt;
}

} // namespace win32
