/*
 * Drives the quoting of Windows command lines and WindowsTunPreflight against a fake host, a fake
 * launcher and virtual time. The quoting tests compare exact text, then send awkward arguments
 * through joinWindowsArguments and back through a small parser. The preflight tests set fields of
 * the fake host, call status(), run(), runWintunInstaller() or relaunchElevated(), and check
 * results, launches and exits. Timeouts are checked one step before and at their limit, so the
 * clock must be advanced in the order shown.
 */
#include "app/system_net/tun/windows_tun_preflight.h"
#include "app/system_net/tun/windows_tun_preflight_errors.h"
#include "tests/support/drive.h"
#include "tests/support/fake_process_launcher.h"
#include "tests/support/fake_tun_host.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <QFile>
#include <QTemporaryDir>

namespace {

// CommandLineToArgvW's rules, written from its documentation, to read quoted arguments
// back: 2n backslashes before a quote give n and toggle quoting, 2n+1 give n and a literal
// quote; backslashes elsewhere are literal; blanks outside quotes separate.
QStringList parseWindowsCommandLine(const QString& line)
{
    QStringList args;
    QString current;
    // `any` records that an argument has begun, so a quoted empty string yields an empty argument
    // while a run of blanks yields none.
    bool inQuotes = false, any = false;
    for (qsizetype i = 0; i < line.size();) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('\\')) {
            qsizetype n = 0;
            while (i < line.size() && line.at(i) == QLatin1Char('\\')) {
                ++n;
                ++i;
            }
            if (i < line.size() && line.at(i) == QLatin1Char('"')) {
                // Three backslashes and a quote give one backslash and a literal quote. With an
                // even count the quote is left in place, and the next pass toggles inQuotes on it.
                current += QString(n / 2, QLatin1Char('\\'));
                if (n % 2 == 1) {
                    current += QLatin1Char('"');
                    ++i;
                }
            } else {
                current += QString(n, QLatin1Char('\\'));
            }
            any = true;
            continue;
        }
        if (c == QLatin1Char('"')) {
            inQuotes = !inQuotes;
            any = true;
            ++i;
            continue;
        }
        if ((c == QLatin1Char(' ') || c == QLatin1Char('\t')) && !inQuotes) {
            if (any)
                args << current;
            current.clear();
            any = false;
            ++i;
            continue;
        }
        current += c;
        any = true;
        ++i;
    }
    if (any)
        args << current;
    return args;
}

// The mode lambda reads the member at each call, so a test can change the mode after construction.
// Members initialize in declaration order, so the three that preflight is built from stand before
// it.
class WindowsTunPreflightTest : public VirtualTimeTest {
protected:
    TunnelMode mode = TunnelMode::tun;
    FakeTunHost host;
    FakeProcessLauncher launcher;
    WindowsTunPreflight preflight { host, [this] { return mode; }, launcher };

    // Creates a real one-byte file. Its content does not matter, because the fake launcher answers
    // for this path instead of running it.
    QString installerFile()
    {
        const QString path = dir.filePath(QStringLiteral("wintun_installer.exe"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("x");
        return path;
    }
    QTemporaryDir dir;
};

} // namespace

TEST(QuoteWindowsArgument, RulesAndRoundTrips)
{
    struct Case {
        QString in;
        QString out;
    };
    // A backslash alone is enough to force quotes. One at the end is doubled so that it does not
    // escape the closing quote. In the last case a backslash and a quote become three backslashes
    // and a quote: two for the backslash, one to escape the quote.
    const Case cases[] = {
        { QString(), QStringLiteral("\"\"") },
        { QStringLiteral("plain"), QStringLiteral("plain") },
        { QStringLiteral("a\\b"), QStringLiteral("\"a\\b\"") },
        { QStringLiteral("has space\\"), QStringLiteral("\"has space\\\\\"") },
        { QStringLiteral("say \"hi\""), QStringLiteral("\"say \\\"hi\\\"\"") },
        { QStringLiteral("\\\""), QStringLiteral("\"\\\\\\\"\"") },
    };
    for (const Case& c : cases)
        EXPECT_EQ(quoteWindowsArgument(c.in), c.out) << c.in.toStdString();

    // Only the round trip counts here, not the exact text. The empty string in the middle would
    // vanish, and shift the rest, if it were not written as a pair of quotes.
    const QStringList hostile { QStringLiteral("C:\\Program Files\\Velmora\\"), QStringLiteral("--proxy=it's \"x\""),
        QStringLiteral("`$env:X`"), QStringLiteral("\\\\server\\share\\"), QStringLiteral("a\\\\\"b"),
        QStringLiteral("\u2018q\u2019 \u201Cw\u201D"), QString(), QStringLiteral("tab\there"), QStringLiteral("line\nbreak") };
    EXPECT_EQ(parseWindowsCommandLine(joinWindowsArguments(hostile)), hostile);
    EXPECT_EQ(joinWindowsArguments({}), QString());
}

TEST_F(WindowsTunPreflightTest, RefusalsComeInOrder)
{
    // Both refusals apply at once, so the exception that arrives shows that the architecture is
    // judged before the elevation.
    host.arm64 = true;
    host.elevated = false;
    Future<void> run = toFuture(preflight.run());
    ASSERT_TRUE(run.hasError());
    try {
        run.result();
    } catch (const WindowsTunArm64UnsupportedException&) {
    } catch (...) {
        ADD_FAILURE() << "wrong refusal";
    }
    EXPECT_EQ(preflight.status(), WindowsTunPreflightStatus::arm64Unsupported);

    host.arm64 = false;
    run = toFuture(preflight.run());
    try {
        run.result();
        ADD_FAILURE();
    } catch (const WindowsTunRequiresAdminException& error) {
        EXPECT_TRUE(WindowsTunRequiresAdminException::textForm().contains(QStringLiteral("administrator privileges")));
        EXPECT_TRUE(error.message().contains(QStringLiteral("administrator privileges")));
    }
    EXPECT_EQ(preflight.status(), WindowsTunPreflightStatus::needsAdmin);

    // Nothing but the host's fields changes between these calls, so status() must ask the host
    // again each time instead of keeping an earlier answer.
    host.elevated = true;
    EXPECT_EQ(preflight.status(), WindowsTunPreflightStatus::ready);
    host.driverRegistered = false;
    EXPECT_EQ(preflight.status(), WindowsTunPreflightStatus::wintunDriverMissing);
    EXPECT_EQ(windowsTunPreflightStatusText(preflight.status()), QStringLiteral("WindowsTunPreflightStatus.wintunDriverMissing"));

    mode = TunnelMode::systemProxy;
    // Outside TUN mode the answer has to come from the mode alone: the host's windowsCalls counter
    // must not move.
    const int calls = host.windowsCalls;
    EXPECT_EQ(preflight.status(), WindowsTunPreflightStatus::notApplicable);
    EXPECT_EQ(host.windowsCalls, calls);
}

TEST_F(WindowsTunPreflightTest, AMissingDriverRunsTheInstallerAndTheConnectGoesOn)
{
    host.driverRegistered = false;
    // No installer beside the executable.
    EXPECT_EQ(drive(clock(), preflight.runWintunInstaller()), -1);
    // The driver is still missing and no installer could be started, yet run() completes: a
    // missing driver does not refuse the connect.
    drive(clock(), preflight.run());

    host.installer = installerFile();
    launcher.reply(host.installer.value(), FakeProcessReply { 0, {}, {}, false, std::chrono::seconds(5), false, false });
    EXPECT_EQ(drive(clock(), preflight.runWintunInstaller()), 0);
    EXPECT_TRUE(launcher.argumentsOf(*host.installer).first().isEmpty());
    // An exit code other than zero is handed back unchanged, and the run() after it still
    // completes.
    launcher.reply(*host.installer, FakeProcessReply { 1603, {}, {}, false, {}, false, false });
    EXPECT_EQ(drive(clock(), preflight.runWintunInstaller()), 1603);
    drive(clock(), preflight.run());
    // Exit code 0 is not passed on when the reply's fourth field is set; the caller gets -2, as it
    // does for an installer that had to be stopped.
    launcher.reply(*host.installer, FakeProcessReply { 0, {}, {}, true, {}, false, false });
    EXPECT_EQ(drive(clock(), preflight.runWintunInstaller()), -2);
}

TEST_F(WindowsTunPreflightTest, AnInstallerThatNeverExitsIsStoppedAfterAMinute)
{
    host.installer = installerFile();
    launcher.reply(*host.installer, FakeProcessReply { 0, {}, {}, false, {}, true, true });
    Future<int> result = toFuture(preflight.runWintunInstaller());
    // Stops one millisecond short of the minute. The terminate request comes at 60,000 ms, and the
    // result waits one more second, until 61,000 ms, before it settles on -2.
    advance(std::chrono::milliseconds(59999));
    EXPECT_EQ(launcher.started().last()->terminates, 0);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(launcher.started().last()->terminates, 1);
    EXPECT_FALSE(result.isReady());
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(result.isReady());
    EXPECT_EQ(result.result(), -2);

    // An exit code that arrives within the second after the stop wins.
    launcher.reply(*host.installer, FakeProcessReply { 7, {}, {}, false, std::chrono::milliseconds(60500), false, true });
    result = toFuture(preflight.runWintunInstaller());
    // At 60 s the stop has been requested. The process exits at 60.5 s, inside the extra second,
    // so its code 7 is the result and not -2.
    advance(std::chrono::seconds(60));
    EXPECT_FALSE(result.isReady());
    advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(result.isReady());
    EXPECT_EQ(result.result(), 7);
}

TEST_F(WindowsTunPreflightTest, TheElevatedRestartTearsDownFirstAndExitsAfterASpawn)
{
    host.arguments = { QStringLiteral("--minimized"), QStringLiteral("C:\\Users\\A B\\") };
    // A teardown that is not confirmed stops the restart before anything is spawned.
    Future<ShellExecuteRunAsResult> refused = toFuture(preflight.relaunchElevated([] { return Future<bool>::ready(false); }));
    ASSERT_TRUE(refused.isReady());
    EXPECT_EQ(refused.result(), ShellExecuteRunAsResult::failed);
    EXPECT_TRUE(host.spawns.isEmpty());

    int teardowns = 0;
    Future<ShellExecuteRunAsResult> restart = toFuture(preflight.relaunchElevated([&teardowns] {
        ++teardowns;
        return Future<bool>::ready(true);
    }));
    // The clock has not moved yet: with a teardown that is ready at once, the spawn is requested
    // within the call itself.
    EXPECT_EQ(teardowns, 1);
    ASSERT_EQ(host.spawns.size(), 1);
    EXPECT_EQ(host.spawns.first(),
        (QStringList { QStringLiteral("/opt/velmora/velmora"), QStringLiteral("--minimized"), QStringLiteral("C:\\Users\\A B\\") }));
    host.spawnAnswer.complete(ShellExecuteRunAsResult::spawned);
    // The exit follows the spawned answer by 250 ms; at 249 ms the process must still be running.
    advance(std::chrono::milliseconds(249));
    EXPECT_TRUE(host.exitCodes.isEmpty());
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(host.exitCodes, QList<int> { 0 });
    EXPECT_EQ(restart.result(), ShellExecuteRunAsResult::spawned);
}

TEST_F(WindowsTunPreflightTest, ADeclinedPromptKeepsTheProcess)
{
    Future<ShellExecuteRunAsResult> restart = toFuture(preflight.relaunchElevated([] { return Future<bool>::ready(true); }));
    host.spawnAnswer.complete(ShellExecuteRunAsResult::cancelled);
    // A full second is well past the 250 ms after which a successful spawn would have ended the
    // process.
    advance(std::chrono::seconds(1));
    EXPECT_EQ(restart.result(), ShellExecuteRunAsResult::cancelled);
    EXPECT_TRUE(host.exitCodes.isEmpty());
}
