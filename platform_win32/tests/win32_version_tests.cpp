// The Windows version as the system reports it, the detection rule over its text and "ver",
// and the host facts.

#include "platform_win32/child_output.h"
#include "platform_win32/host_facts.h"
#include "platform_win32/windows_version.h"
#include "wine_test_support.h"

#include <windows.h>

using win32::WindowsVersion;
using win32::testing::narrow;

namespace {

// This process's environment as "NAME=value" entries.
std::vector<std::u16string> ownEnvironment()
{
    std::vector<std::u16string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry && *entry; entry += std::wcslen(entry) + 1)
        entries.emplace_back(reinterpret_cast<const char16_t*>(entry));
    ::FreeEnvironmentStringsW(block);
    return entries;
}

std::u16string systemProgram(const std::u16string& name)
{
    wchar_t directory[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
    return std::u16string(reinterpret_cast<const char16_t*>(directory), length) + u"\\" + name;
}

std::u16string besideThisProgram(const std::u16string& name)
{
    wchar_t path[MAX_PATH];
    const std::u16string own(reinterpret_cast<const char16_t*>(path), ::GetModuleFileNameW(nullptr, path, MAX_PATH));
    return own.substr(0, own.find_last_of(u'\\') + 1) + name;
}

} // namespace

TEST(Win32Version, RtlGetVersionAgreesWithTheRegistry)
{
    const std::optional<WindowsVersion> version = win32::rtlGetVersion();
    ASSERT_TRUE(version);
    DWORD build = 0;
    wchar_t text[32];
    DWORD size = sizeof(text);
    ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuildNumber", RRF_RT_REG_SZ,
                  nullptr, text, &size),
        ERROR_SUCCESS);
    build = static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
    EXPECT_EQ(static_cast<DWORD>(version->build), build);
    EXPECT_GE(version->major, 6);
}

TEST(Win32Version, TheVersionTextDetectsAsTheReportedNumbers)
{
    const std::u16string text = win32::operatingSystemVersionText();
    const WindowsVersion reported = *win32::rtlGetVersion();
    EXPECT_NE(narrow(text).find("(Build " + std::to_string(reported.build) + ")"), std::string::npos) << narrow(text);
    bool ranVer = false;
    const WindowsVersion detected = win32::detectWindowsVersion(text, [&ranVer] {
        ranVer = true;
        return win32::runVerCommand(ownEnvironment());
    });
    // The product name names the release, so "ver" is not needed; the numbers agree.
    EXPECT_FALSE(ranVer) << narrow(text);
    EXPECT_EQ(detected.build, reported.build);
    EXPECT_EQ(detected.major, reported.major);
}

TEST(Win32Version, VerReportsTheRunningVersion)
{
    const std::optional<std::string> output = win32::runVerCommand(ownEnvironment());
    ASSERT_TRUE(output);
    const std::optional<WindowsVersion> parsed = win32::versionFromVerOutput(*output);
    ASSERT_TRUE(parsed) << *output;
    const WindowsVersion reported = *win32::rtlGetVersion();
    EXPECT_EQ(parsed->major, reported.major);
    EXPECT_EQ(parsed->minor, reported.minor);
}

struct DetectionCase {
    const char* name;
    std::u16string text;
    std::optional<std::string> ver;
    WindowsVersion expected;
};

class Win32VersionDetection : public ::testing::TestWithParam<DetectionCase> { };

TEST_P(Win32VersionDetection, DetectsTheRelease)
{
    const DetectionCase& c = GetParam();
    EXPECT_EQ(win32::detectWindowsVersion(c.text, [&c] { return c.ver; }), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Win32VersionDetection,
    ::testing::Values(DetectionCase { "windows10Build22631", u"\"Windows 10 Pro\" 10.0 (Build 22631)", std::nullopt, { 10, 0, 22631 } },
        DetectionCase { "windows81NotWindows8", u"\"Windows 8.1 Pro\" 6.3 (Build 9600)", std::nullopt, { 6, 3, 9600 } },
        DetectionCase { "windows7", u"\"Windows 7 Ultimate\" 6.1 (Build 7601)", std::nullopt, { 6, 1, 7601 } },
        DetectionCase { "unnamedUsesVer", u"\"Server\" 10.0 (Build 1)", "Microsoft Windows [Version 10.0.19045.3803]", { 10, 0, 19045 } },
        DetectionCase { "verWithoutVersion", u"unknown", "no version here", { 10, 0, 0 } },
        DetectionCase { "verUnavailable", u"unknown", std::nullopt, { 10, 0, 0 } },
        DetectionCase { "noBuild", u"Windows 11", std::nullopt, { 10, 0, 0 } }),
    [](const ::testing::TestParamInfo<DetectionCase>& info) { return std::string(info.param.name); });

TEST(Win32HostFacts, TheSqmMachineIdIsReadFromTheMachineKey)
{
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\SQMClient", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                  nullptr, &key, nullptr),
        ERROR_SUCCESS)
        << "wine runs elevated, so the machine key is writable";
    const wchar_t id[] = L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
    ASSERT_EQ(::RegSetValueExW(key, L"MachineId", 0, REG_SZ, reinterpret_cast<const BYTE*>(id), sizeof(id)), ERROR_SUCCESS);
    EXPECT_EQ(win32::sqmMachineId(), std::optional<std::u16string>(u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"));
    // Any stored text is handed on as it is; the hash takes its code units.
    const wchar_t odd[] = L"not-a-guid";
    ASSERT_EQ(::RegSetValueExW(key, L"MachineId", 0, REG_SZ, reinterpret_cast<const BYTE*>(odd), sizeof(odd)), ERROR_SUCCESS);
    EXPECT_EQ(win32::sqmMachineId(), std::optional<std::u16string>(u"not-a-guid"));
    ::RegDeleteValueW(key, L"MachineId");
    EXPECT_EQ(win32::sqmMachineId(), std::nullopt);
    ::RegCloseKey(key);
}

TEST(Win32HostFacts, HostNameAndEnvironmentAnswerAsTheSystem)
{
    const std::optional<std::u16string> host = win32::dnsHostName();
    ASSERT_TRUE(host);
    wchar_t name[256];
    DWORD size = 256;
    ASSERT_TRUE(::GetComputerNameExW(ComputerNameDnsHostname, name, &size));
    EXPECT_EQ(*host, std::u16string(reinterpret_cast<const char16_t*>(name), size));
    ::SetEnvironmentVariableW(L"VELMORA_TEST_VALUE", L"\u00e9t\u00e9");
    EXPECT_EQ(win32::environmentVariable(u"VELMORA_TEST_VALUE"), std::optional<std::u16string>(u"\u00e9t\u00e9"));
    ::SetEnvironmentVariableW(L"VELMORA_TEST_VALUE", L"");
    EXPECT_EQ(win32::environmentVariable(u"VELMORA_TEST_VALUE"), std::optional<std::u16string>(u""));
    EXPECT_EQ(win32::environmentVariable(u"VELMORA_TEST_UNSET"), std::nullopt);
}

TEST(Win32HostFacts, TheHomeIsTheProfileElseHomeOnlyWhenTheProfileIsUnset)
{
    struct Case {
        const wchar_t* profile; // nullptr: unset
        const wchar_t* home;
        std::optional<std::u16string> expected;
    };
    const Case cases[] = {
        { L"C:\\Users\\ana", L"D:\\home", u"C:\\Users\\ana" },
        { nullptr, L"D:\\home", u"D:\\home" },
        { L"", L"D:\\home", std::nullopt },
        { nullptr, L"", std::nullopt },
        { nullptr, nullptr, std::nullopt },
    };
    wchar_t savedProfile[MAX_PATH] {};
    wchar_t savedHome[MAX_PATH] {};
    const DWORD profileLength = ::GetEnvironmentVariableW(L"USERPROFILE", savedProfile, MAX_PATH);
    const DWORD homeLength = ::GetEnvironmentVariableW(L"HOME", savedHome, MAX_PATH);
    for (const Case& c : cases) {
        ::SetEnvironmentVariableW(L"USERPROFILE", c.profile);
        ::SetEnvironmentVariableW(L"HOME", c.home);
        EXPECT_EQ(win32::homeDirectory(), c.expected) << (c.profile ? "profile set" : "profile unset");
    }
    ::SetEnvironmentVariableW(L"USERPROFILE", profileLength ? savedProfile : nullptr);
    ::SetEnvironmentVariableW(L"HOME", homeLength ? savedHome : nullptr);
}

TEST(Win32ChildOutput, TheChildGetsExactlyTheGivenEnvironment)
{
    ::SetEnvironmentVariableW(L"VELMORA_PARENT_ONLY", L"inherited");
    const std::optional<std::string> output = win32::runCapturingOutput(
        systemProgram(u"cmd.exe"), u"cmd /c echo %VELMORA_GIVEN%-%VELMORA_PARENT_ONLY%", { u"VELMORA_GIVEN=given" });
    ::SetEnvironmentVariableW(L"VELMORA_PARENT_ONLY", nullptr);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->substr(0, output->find_first_of("\r\n")), "given-%VELMORA_PARENT_ONLY%");
}

TEST(Win32ChildOutput, TheChildInheritsOnlyItsOutputPipe)
{
    // An inheritable pipe the child must not get, and the probe that looks for it.
    SECURITY_ATTRIBUTES inheritable { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(writeEnd));
    const std::u16string probe = besideThisProgram(u"handle_probe.exe");
    const std::optional<std::string> seen
        = win32::runCapturingOutput(probe, u"handle_probe " + win32::testing::widen(value), ownEnvironment());
    ::CloseHandle(readEnd);
    ::CloseHandle(writeEnd);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, "closed");
}

TEST(Win32ChildOutput, OutputPastTheLimitIsCut)
{
    const std::u16string directory = win32::testing::makeScratchDirectory("output");
    const std::u16string file = directory + u"\\long.txt";
    const std::string text(5000, 'x');
    HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t*>(file.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(handle);
    const std::optional<std::string> output
        = win32::runCapturingOutput(systemProgram(u"cmd.exe"), u"cmd /c type \"" + file + u"\"", ownEnvironment(), { 10000, 1000 });
    win32::testing::removeTree(directory);
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, std::string(1000, 'x'));
}

TEST(Win32ChildOutput, AChildThatDoesNotEndInTimeIsEndedAndGivesNone)
{
    // The wine holder waits for its stop event for up to an hour.
    const std::u16string holder = besideThisProgram(u"wine_holder.exe");
    ASSERT_NE(::GetFileAttributesW(reinterpret_cast<const wchar_t*>(holder.c_str())), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(win32::runCapturingOutput(holder, u"wine_holder", ownEnvironment(), { 200, 65536 }), std::nullopt);
}

TEST(Win32ChildOutput, AProgramThatCannotStartGivesNone)
{
    EXPECT_EQ(win32::runCapturingOutput(systemProgram(u"velmora-no-such-program.exe"), u"x", {}), std::nullopt);
}
