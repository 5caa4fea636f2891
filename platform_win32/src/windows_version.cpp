#include "platform_win32/windows_version.h"

#include "platform_win32/child_output.h"
#include "win32_util.h"

#include <regex>

namespace win32 {

namespace {

// A number of at most nine digits, 0 when the text is no such number.
int smallNumber(const std::string& digits)
{
    if (digits.empty() || digits.size() > 9)
        return 0;
    return std::stoi(digits);
}

std::optional<std::u16string> readString(HKEY root, const wchar_t* subkey, const wchar_t* name)
{
    DWORD size = 0;
    if (::RegGetValueW(root, subkey, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS || size < sizeof(wchar_t))
        return std::nullopt;
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(root, subkey, name, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    text.resize(wcsnlen(text.c_str(), text.size()));
    return detail::utf16(text);
}

} // namespace

std::optional<WindowsVersion> rtlGetVersion()
{
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto get
        = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "RtlGetVersion"))) : nullptr;
    OSVERSIONINFOW info {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!get || get(&info) != 0)
        return std::nullopt;
    return WindowsVersion { static_cast<int>(info.dwMajorVersion), static_cast<int>(info.dwMinorVersion),
        static_cast<int>(info.dwBuildNumber) };
}

std::optional<std::u16string> productName()
{
    return readString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
}

std::u16string operatingSystemVersionText()
{
    const WindowsVersion version = rtlGetVersion().value_or(WindowsVersion {});
    std::u16string text;
    if (const std::optional<std::u16string> name = productName(); name && !name->empty())
        text = u"\"" + *name + u"\" ";
    const std::string numbers
        = std::to_string(version.major) + "." + std::to_string(version.minor) + " (Build " + std::to_string(version.build) + ")";
    return text + std::u16string(numbers.begin(), numbers.end());
}

std::optional<WindowsVersion> versionFromText(const std::u16string& text)
{
    const std::string narrow = detail::utf8(text);
    std::smatch match;
    int build = 0;
    if (std::regex_search(narrow, match, std::regex(R"(Build\s+(\d+))")))
        build = smallNumber(match[1].str());
    struct Release {
        const char* name;
        int major;
        int minor;
    };
    // "Windows 8.1" before "Windows 8": the longer name wins.
    for (const Release release : { Release { "Windows 11", 10, 0 }, Release { "Windows 10", 10, 0 }, Release { "Windows 8.1", 6, 3 },
             Release { "Windows 8", 6, 2 }, Release { "Windows 7", 6, 1 } }) {
        if (narrow.find(release.name) != std::string::npos)
            return WindowsVersion { release.major, release.minor, build };
    }
    return std::nullopt;
}

std::optional<WindowsVersion> versionFromVerOutput(const std::string& output)
{
    std::smatch match;
    if (!std::regex_search(output, match, std::regex(R"((\d+)\.(\d+)\.(\d+))")))
        return std::nullopt;
    return WindowsVersion { smallNumber(match[1].str()), smallNumber(match[2].str()), smallNumber(match[3].str()) };
}

std::optional<std::string> runVerCommand(const std::vector<std::u16string>& environment)
{
    wchar_t directory[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return std::nullopt;
    const std::u16string cmd = detail::utf16(std::wstring_view(directory, length)) + u"\\cmd.exe";
    return runCapturingOutput(cmd, u"cmd /c ver", environment);
}

WindowsVersion detectWindowsVersion(const std::u16string& versionText, const std::function<std::optional<std::string>()>& runVer)
{
    try {
        if (const std::optional<WindowsVersion> named = versionFromText(versionText))
            return *named;
        const std::optional<std::string> output = runVer ? runVer() : std::nullopt;
        if (output) {
            if (const std::optional<WindowsVersion> reported = versionFromVerOutput(*output))
                return *reported;
        }
    } catch (...) {
    }
    return WindowsVersion {};
}

} // namespace win32
