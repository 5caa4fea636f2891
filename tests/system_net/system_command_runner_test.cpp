#include "app/platform/process_error.h"
#include "app/platform/qt_process_launcher.h"
#include "app/platform/sanitized_process_runner.h"
#include "app/system_net/system_command_runner.h"
#include "tests/support/drive.h"
#include "tests/support/fake_process_launcher.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

namespace {

class SystemCommandRunnerTest : public VirtualTimeTest {
protected:
    // The ProcessError a run ends with.
    ProcessError failure(QCoro::Task<ProcessOutput> task)
    {
        Future<ProcessOutput> future = toFuture(std::move(task));
        EXPECT_TRUE(driveUntilReady(clock(), future, std::chrono::minutes(1), std::chrono::milliseconds(100)));
        try {
            future.result();
        } catch (const ProcessError& error) {
            return error;
        }
        ADD_FAILURE() << "the command did not fail";
        return ProcessError(QString(), QString(), {}, QString());
    }

    FakeProcessLauncher launcher;
    SystemCommandRunner runner { launcher };
};

} // namespace

TEST_F(SystemCommandRunnerTest, ExitCodesBecomeMessages)
{
    launcher.reply(QStringLiteral("reg"), FakeProcessReply { 3, " out \n", "  err ", false, {}, false, false });
    ProcessError error = failure(runner.run(QStringLiteral("reg"), { QStringLiteral("query") }, QStringLiteral("reg query x")));
    EXPECT_EQ(error.code(), QLatin1String(ProcessError::kFailed));
    EXPECT_EQ(error.message(), QStringLiteral("reg query x, exit=3, stderr=err, stdout=out"));
    EXPECT_EQ(error.arguments(), QStringList { QStringLiteral("query") });

    launcher.reply(QStringLiteral("reg"), FakeProcessReply { 2, {}, {}, false, {}, false, false });
    EXPECT_EQ(failure(runner.run(QStringLiteral("reg"), {}, QStringLiteral("d"))).message(), QStringLiteral("d, exit=2"));
    EXPECT_EQ(failure(runner.run(QStringLiteral("reg"), {}, QString())).message(), QStringLiteral("exit=2"));

    const ProcessError missing = failure(runner.run(QStringLiteral("nope"), {}, QStringLiteral("run nope")));
    EXPECT_TRUE(missing.startFailed());
    EXPECT_TRUE(missing.message().startsWith(QStringLiteral("run nope spawn failed: "))) << missing.message().toStdString();

    launcher.reply(QStringLiteral("reg"), FakeProcessReply { 0, "ok", {}, false, std::chrono::seconds(2), false, false });
    const ProcessOutput output = drive(clock(), runner.run(QStringLiteral("reg"), {}, QStringLiteral("d")));
    EXPECT_EQ(output.standardOutput, QByteArray("ok"));
}

TEST_F(SystemCommandRunnerTest, AProgramPastItsLimitIsTerminatedThenKilledAndTheCallFails)
{
    launcher.reply(QStringLiteral("powershell"), FakeProcessReply { 0, {}, {}, false, {}, true, true });
    Future<ProcessOutput> run
        = toFuture(runner.run(QStringLiteral("powershell"), {}, QStringLiteral("Apply"), {}, std::chrono::seconds(10)));
    const auto& child = *launcher.started().last();
    advance(std::chrono::milliseconds(9999));
    EXPECT_EQ(child.terminates, 0);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(child.terminates, 1);
    advance(std::chrono::seconds(1));
    EXPECT_EQ(child.terminates, 2);
    EXPECT_FALSE(run.isReady());
    advance(std::chrono::seconds(1));
    EXPECT_EQ(child.kills, 1);
    ASSERT_TRUE(run.isReady());
    try {
        run.result();
        ADD_FAILURE();
    } catch (const ProcessError& error) {
        EXPECT_TRUE(error.timedOut());
        EXPECT_EQ(error.message(), QStringLiteral("Apply, timed out after 10s"));
    }
}

TEST_F(SystemCommandRunnerTest, AProgramEndedByTheFirstTerminateStillCountsAsTimedOut)
{
    launcher.reply(QStringLiteral("reg"), FakeProcessReply { 0, {}, "late", false, {}, true, false });
    const ProcessError error = failure(runner.run(QStringLiteral("reg"), {}, QStringLiteral("reg query"), {}, std::chrono::seconds(3)));
    EXPECT_TRUE(error.timedOut());
    EXPECT_EQ(error.message(), QStringLiteral("reg query, timed out after 3s, exit=-1, stderr=late"));
    EXPECT_EQ(launcher.started().last()->terminates, 1);
    EXPECT_EQ(launcher.started().last()->kills, 0);
}

TEST_F(SystemCommandRunnerTest, ChildrenNeverSeeTheDaemonSecret)
{
    qputenv("TARNWELL_CORED_HMAC_SECRET", "s3cret");
    qputenv("VELMORA_TEST_MARKER", "kept");
    launcher.reply(QStringLiteral("reg"), FakeProcessReply {});
    drive(clock(),
        runner.run(QStringLiteral("reg"), {}, QStringLiteral("d"),
            { { QStringLiteral("TARNWELL_CORED_HMAC_SECRET"), QStringLiteral("x") }, { QStringLiteral("LC_ALL"), QStringLiteral("C") } }));
    const QProcessEnvironment env = launcher.started().last()->entry.environment;
    EXPECT_FALSE(env.contains(QStringLiteral("TARNWELL_CORED_HMAC_SECRET")));
    EXPECT_EQ(env.value(QStringLiteral("VELMORA_TEST_MARKER")), QStringLiteral("kept"));
    EXPECT_EQ(env.value(QStringLiteral("LC_ALL")), QStringLiteral("C"));
    qunsetenv("TARNWELL_CORED_HMAC_SECRET");
    qunsetenv("VELMORA_TEST_MARKER");
}

// The system launcher with real programs: output, exit codes, a program that ignores SIGTERM.
TEST_F(SystemCommandRunnerTest, RealProgramsThroughTheSystemLauncher)
{
    qputenv("TARNWELL_CORED_HMAC_SECRET", "s3cret");
    QtProcessLauncher real;
    SystemCommandRunner system(real);
    Future<ProcessOutput> ok = toFuture(system.run(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"), QStringLiteral("printf '%s' \"$1\"; echo \"${TARNWELL_CORED_HMAC_SECRET:-unset}\" >&2"),
            QStringLiteral("sh"), QStringLiteral("a'b\"c $HOME `x`") },
        QStringLiteral("echo")));
    ASSERT_TRUE(waitUntilReady(ok));
    EXPECT_EQ(ok.result().standardOutput, QByteArray("a'b\"c $HOME `x`"));
    EXPECT_EQ(ok.result().standardError.trimmed(), QByteArray("unset"));
    qunsetenv("TARNWELL_CORED_HMAC_SECRET");

    Future<ProcessOutput> failed
        = toFuture(system.run(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("exit 4") }, QStringLiteral("d")));
    ASSERT_TRUE(waitUntilReady(failed));
    EXPECT_TRUE(failed.hasError());

    Future<ProcessOutput> stubborn = toFuture(system.run(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"), QStringLiteral("trap '' TERM; exec sleep 30") }, QStringLiteral("sleep"), {}, std::chrono::seconds(1)));
    // Let the program start and set its trap before the clock moves.
    SanitizedProcessRunner sleeper(real);
    Future<ProcessOutput> settle = sleeper.run(QStringLiteral("/bin/sleep"), { QStringLiteral("0.3") });
    ASSERT_TRUE(waitUntilReady(settle));
    advance(std::chrono::seconds(3));
    ASSERT_TRUE(stubborn.isReady());
    try {
        stubborn.result();
        ADD_FAILURE();
    } catch (const ProcessError& error) {
        EXPECT_TRUE(error.timedOut());
    }

    Future<ProcessOutput> missing = toFuture(system.run(QStringLiteral("/nonexistent/program"), {}, QStringLiteral("x")));
    ASSERT_TRUE(waitUntilReady(missing));
    try {
        missing.result();
        ADD_FAILURE();
    } catch (const ProcessError& error) {
        EXPECT_TRUE(error.startFailed());
    }
}
