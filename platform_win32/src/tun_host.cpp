#include "platform_win32/tun_host.h"

#include "win32_util.h"

#include <shellapi.h>
#include <shlobj.h>

namespace win32 {

std::uint16_t nativeMachine()
{
    using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    static const IsWow64Process2Fn isWow64Process2 = []() -> IsWow64Process2Fn {
        try {
            return detail::find<IsWow64Process2Fn>(detail::systemLibrary(u"kernel32.dll", "kernel32.dll"), "IsWow64Process2");
        } catch (const BindingError&) {
            return nullptr;
        }
    }();
    USHORT process = 0;
    USHORT native = 0;
    if (!isWow64Process2 || !isWow64Process2(::GetCurrentProcess(), &process, &native))
        return 0;
    return native;
}

bool isArm64Host()
{
    return nativeMachine() == kImageFileMachineArm64;
}

bool isUserAnAdmin()
{
    return ::IsUserAnAdmin() != FALSE;
}

bool isServiceRegistered(const std::u16string& name)
{
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return false;
    const std::wstring service = detail::wide(name);
    SC_HANDLE opened = ::OpenServiceW(manager, service.c_str(), SERVICE_QUERY_STATUS);
    if (opened)
        ::CloseServiceHandle(opened);
    ::CloseServiceHandle(manager);
    return opened != nullptr;
}

std::u16string executablePath()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        // A path that fills the buffer may have been cut: ask again with twice the room.
        if (length < buffer.size() - 1)
            return detail::utf16(std::wstring_view(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
}

std::u16string driverInstallerPath()
{
    const std::u16string exe = executablePath();
    const std::size_t slash = exe.find_last_of(u"\\/");
    if (slash == std::u16string::npos)
        return {};
    return exe.substr(0, slash) + u"\\wintun_installer.exe";
}

bool isRegularFile(const std::u16string& path)
{
    const DWORD attributes = ::GetFileAttributesW(detail::wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::u16string> splitCommandLine(const std::u16string& commandLine)
{
    int count = 0;
    const std::wstring line = detail::wide(commandLine);
    wchar_t** arguments = ::CommandLineToArgvW(line.c_str(), &count);
    if (!arguments)
        return {};
    detail::ScopedLocal owned(arguments);
    std::vector<std::u16string> result;
    for (int i = 0; i < count; ++i)
        result.push_back(detail::utf16(arguments[i]));
    return result;
}

std::vector<std::u16string> startArguments()
{
    std::vector<std::u16string> arguments = splitCommandLine(detail::utf16(::GetCommandLineW()));
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    return arguments;
}

std::u16string quoteArgument(const std::u16string& argument)
{
    if (argument.empty())
        return u"\"\"";
    if (argument.find_first_of(u" \t\n\v\"\\") == std::u16string::npos)
        return argument;
    std::u16string quoted = u"\"";
    std::size_t backslashes = 0;
    for (const char16_t unit : argument) {
        if (unit == u'\\') {
            ++backslashes;
            continue;
        }
        if (unit == u'"') {
            quoted.append(2 * backslashes + 1, u'\\');
            quoted += u'"';
        } else {
            quoted.append(backslashes, u'\\');
            quoted += unit;
        }
        backslashes = 0;
    }
    quoted.append(2 * backslashes, u'\\');
    quoted += u'"';
    return quoted;
}

std::u16string joinArguments(const std::vector<std::u16string>& arguments)
{
    std::u16string joined;
    for (const std::u16string& argument : arguments) {
        if (!joined.empty())
            joined += u' ';
        joined += quoteArgument(argument);
    }
    return joined;
}

RunAsResult runAsResultFor(std::intptr_t shellExecuteResult)
{
    if (shellExecuteResult > 32)
        return RunAsResult::spawned;
    return shellExecuteResult == ERROR_ACCESS_DENIED ? RunAsResult::cancelled : RunAsResult::failed;
}

RunAsResult shellExecuteRunAs(const std::u16string& executable, const std::u16string& parameters)
{
    const std::wstring file = detail::wide(executable);
    const std::wstring arguments = detail::wide(parameters);
    HINSTANCE result = ::ShellExecuteW(nullptr, L"runas", file.c_str(), arguments.c_str(), L"", SW_SHOWNORMAL);
    return runAsResultFor(reinterpret_cast<std::intptr_t>(result));
}

} // namespace win32
