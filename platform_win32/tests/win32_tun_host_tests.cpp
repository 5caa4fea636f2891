// The TUN host facts, the service query, and the argument quoting read back by
// CommandLineToArgvW, the parser the elevated copy starts with.

#include "platform_win32/tun_host.h"
#include "wine_test_support.h"

#include <windows.h>

using win32::testing::narrow;

TEST(Win32TunHost, AnX64HostIsNotArm64)
{
    // This program is x86-64; on an x86-64 host (and under wine) the native machine is AMD64.
    EXPECT_EQ(win32::nativeMachine(), 0x8664);
    EXPECT_FALSE(win32::isArm64Host());
}

TEST(Win32TunHost, TheServiceManagerKnowsItsOwnServicesAndNotWintun)
{
    // The remote procedure call service exists on every system (wine's too).
    EXPECT_TRUE(win32::isServiceRegistered(u"RpcSs"));
    EXPECT_FALSE(win32::isServiceRegistered(u"Wintun"));
}

TEST(Win32TunHost, AdministratorRightsAnswerAsTheTokenSays)
{
    // Whether the token holds the administrators' group, asked the other way.
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    ASSERT_TRUE(
        ::AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators));
    BOOL member = FALSE;
    ASSERT_TRUE(::CheckTokenMembership(nullptr, administrators, &member));
    ::FreeSid(administrators);
    EXPECT_EQ(win32::isUserAnAdmin(), member != FALSE);
}

TEST(Win32TunHost, TheInstallerPathLiesBesideTheExecutable)
{
    const std::u16string exe = win32::executablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(win32::isRegularFile(exe));
    EXPECT_NE(narrow(exe).find("win32_tun_host_tests.exe"), std::string::npos);
    const std::u16string installer = win32::driverInstallerPath();
    EXPECT_EQ(installer, exe.substr(0, exe.find_last_of(u'\\')) + u"\\wintun_installer.exe");
    EXPECT_FALSE(win32::isRegularFile(installer));
}

struct QuotingCase {
    const char* name;
    std::u16string argument;
    std::u16string quoted;
};

class Win32ArgumentQuoting : public ::testing::TestWithParam<QuotingCase> { };

TEST_P(Win32ArgumentQuoting, TheQuotedFormReadsBackAsTheArgument)
{
    const QuotingCase& c = GetParam();
    EXPECT_EQ(win32::quoteArgument(c.argument), c.quoted);
    const std::vector<std::u16string> parsed = win32::splitCommandLine(u"velmora.exe " + win32::quoteArgument(c.argument));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[1], c.argument);
}

INSTANTIATE_TEST_SUITE_P(Cases, Win32ArgumentQuoting,
    ::testing::Values(QuotingCase { "empty", u"", u"\"\"" }, QuotingCase { "plain", u"--minimized", u"--minimized" },
        QuotingCase { "backslashInside", u"a\\b", u"\"a\\b\"" },
        QuotingCase { "spaceAndTrailingBackslash", u"C:\\My Dir\\", u"\"C:\\My Dir\\\\\"" },
        QuotingCase { "quote", u"say \"hi\"", u"\"say \\\"hi\\\"\"" }, QuotingCase { "backslashQuote", u"a\\\"b", u"\"a\\\\\\\"b\"" },
        QuotingCase { "tab", u"a\tb", u"\"a\tb\"" }),
    [](const ::testing::TestParamInfo<QuotingCase>& info) { return std::string(info.param.name); });

TEST(Win32TunHost, JoinedArgumentsReadBackInOrder)
{
    const std::vector<std::u16string> arguments { u"--deep-link", u"velmora://login?token=a b", u"", u"C:\\Program Files\\" };
    const std::vector<std::u16string> parsed = win32::splitCommandLine(u"velmora.exe " + win32::joinArguments(arguments));
    ASSERT_EQ(parsed.size(), 5u);
    EXPECT_EQ(std::vector<std::u16string>(parsed.begin() + 1, parsed.end()), arguments);
    EXPECT_EQ(win32::joinArguments({}), u"");
}

TEST(Win32TunHost, TheStartArgumentsLeaveOutTheProgram)
{
    const std::vector<std::u16string> arguments = win32::startArguments();
    for (const std::u16string& argument : arguments)
        EXPECT_EQ(narrow(argument).find("win32_tun_host_tests"), std::string::npos);
}

TEST(Win32TunHost, ShellExecuteAnswersMapToTheRunAsResult)
{
    EXPECT_EQ(win32::runAsResultFor(33), win32::RunAsResult::spawned);
    EXPECT_EQ(win32::runAsResultFor(5), win32::RunAsResult::cancelled);
    EXPECT_EQ(win32::runAsResultFor(32), win32::RunAsResult::failed);
    EXPECT_EQ(win32::runAsResultFor(2), win32::RunAsResult::failed);
}

TEST(Win32TunHost, RunAsOfAMissingProgramFails)
{
    EXPECT_EQ(win32::shellExecuteRunAs(u"C:\\velmora-no-such-program.exe", u""), win32::RunAsResult::failed);
}

TEST(Win32TunHost, RunAsStartsTheProgramWithItsParameters)
{
    // wine shows no consent prompt (the process is always elevated): the copy starts at once.
    if (!win32::runningUnderWine())
        GTEST_SKIP() << "on Windows the consent prompt needs a person";
    const std::u16string marker = win32::testing::makeScratchDirectory("runas") + u"\\started";
    const std::u16string cmd = u"C:\\windows\\system32\\cmd.exe";
    ASSERT_EQ(win32::shellExecuteRunAs(cmd, u"/c echo started> " + win32::quoteArgument(marker)), win32::RunAsResult::spawned);
    bool started = false;
    for (int i = 0; i < 100 && !started; ++i) {
        started = win32::isRegularFile(marker);
        if (!started)
            ::Sleep(50);
    }
    EXPECT_TRUE(started);
}
