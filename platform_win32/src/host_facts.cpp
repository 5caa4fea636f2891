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

std::optional<std::string> guidHexDigits(const std::u16string& guid)
{
    std::u16string text = guid;
    if (text.size() == 38 && text.front() == u'{' && text.back() == u'}')
        text = text.substr(1, 36);
    if (text.size() != 36)
        return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (unit != u'-')
                return std::nullopt;
            continue;
        }
        if (unit >= u'0' && unit <= u'9')
            digits += static_cast<char>(unit);
        else if (unit >= u'a' && unit <= u'f')
            digits += static_cast<char>(unit);
        else if (unit >= u'A' && unit <= u'F')
            digits += static_cast<char>(unit - u'A' + u'a');
        else
            return std::nullopt;
    }
    return digits;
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
    const DWORD size = ::GetEnvironmentVariableW(variable.c_str(), nullptr, 0);
    if (size <= 1)
        return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(variable.c_str(), value.data(), size);
    if (length == 0 || length >= size)
        return std::nullopt;
    value.resize(length);
    return detail::utf16(value);
}

} // namespace win32
