// A second start against a running one, with the real program.

#include "runner/single_instance_guard.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Each test has its own runtime directory, where the instances meet, so neither other tests nor a
// program already running on the machine can interfere. Both processes get the same environment
// and therefore compete for the same instance.
class SecondStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime.isValid());
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The 29 waits of a second start are counted in-process below; here they take no time.
        env.insert(QStringLiteral("VELMORA_INSTANCE_RETRY_DELAY_MS"), QStringLiteral("0"));
    }

    void TearDown() override
    {
        // The first instance is started without an option to exit, so it has to be stopped here.
        if (first.state() != QProcess::NotRunning) {
            first.kill();
            first.waitForFinished(5000);
        }
    }

    void startFirst()
    {
        first.setProcessEnvironment(env);
        first.start(QStringLiteral(VELMORA_BINARY), {});
        ASSERT_TRUE(first.waitForStarted(5000));
        const QString socket = runtime.filePath(QStringLiteral("Brammoric_SingleInstance_velmora"));
        QElapsedTimer waited;
        waited.start();
        // A started process is not yet a reachable one: the second start must not run before the
        // socket exists. Waiting for output serves as a pause of up to 50 ms per round, for about
        // ten seconds at most.
        while (!QFileInfo::exists(socket) && waited.elapsed() < 10000)
            first.waitForReadyRead(50);
        ASSERT_TRUE(QFileInfo::exists(socket));
    }

    // Runs a second start to its end and returns its exit code; stderrText must not be null and is
    // overwritten. A start that hangs for 20 s is recorded as a failure and killed, and the code
    // is still returned.
    int runSecond(const QStringList& arguments, QByteArray* stderrText)
    {
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(VELMORA_BINARY), arguments);
        if (!second.waitForFinished(20000)) {
            ADD_FAILURE() << "the second start did not end";
            second.kill();
            second.waitForFinished(5000);
        }
        *stderrText = second.readAllStandardError();
        return second.exitCode();
    }

    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QProcess first;
};

TEST_F(SecondStart, BringsTheRunningWindowForwardAndForwardsTheLink)
{
    startFirst();
    QByteArray secondErr;
    const int code = runSecond({ QStringLiteral("brammoric://login/confirm-desktop?ticket=abc") }, &secondErr);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(secondErr.contains("already starting"));

    QByteArray firstErr;
    QElapsedTimer waited;
    waited.start();
    // The output is gathered piece by piece, since the message may come after other lines or in a
    // later read. The loop stops at the message or after five seconds.
    while (!firstErr.contains("activated by a later start") && waited.elapsed() < 5000) {
        first.waitForReadyRead(100);
        firstErr += first.readAllStandardError();
    }
    EXPECT_TRUE(firstErr.contains("activated by a later start (1 link(s))")) << firstErr.constData();
    EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(SecondStart, InstanceWithoutAWindowGetsTheMessage)
{
    // An instance that holds the lock but does not answer (still starting up, say).
    SingleInstanceGuard holder({ QStringLiteral("Brammoric_SingleInstance_velmora"), runtime.path(), 30, 100, {} });
    // The lock is held by the test process itself, under the name and directory the program uses,
    // and stays held until the test ends.
    ASSERT_EQ(holder.acquire(), SingleInstanceGuard::Outcome::OnlyInstance);
    QByteArray err;
    // Being blocked still ends with exit code 0; only the text on stderr tells this from a link
    // handed over.
    EXPECT_EQ(runSecond({}, &err), 0);
    EXPECT_TRUE(err.contains("[Brammoric] sibling holds mutex but has no window, blocking duplicate startup\n")) << err.constData();
    EXPECT_TRUE(err.contains("Ondrix is already starting, stopping, or running. Please wait a moment and try again.")) << err.constData();
}

TEST(SingleInstanceGuard, RetriesThirtyTimesWithTwentyNineWaits)
{
    QTemporaryDir dir;
    SingleInstanceGuard holder({ QStringLiteral("guard"), dir.path(), 30, 100, {} });
    ASSERT_EQ(holder.acquire(), SingleInstanceGuard::Outcome::OnlyInstance);
    int waits = 0;
    // The callback stands in for the real pause, so 29 waits of 100 ms cost no time. One first
    // attempt and 30 retries make 31 attempts, and the waits fall only between the retries, which
    // leaves 29.
    SingleInstanceGuard later({ QStringLiteral("guard"), dir.path(), 30, 100, [&](int ms) {
                                   EXPECT_EQ(ms, 100);
                                   ++waits;
                               } });
    EXPECT_EQ(later.acquire(), SingleInstanceGuard::Outcome::Duplicate);
    EXPECT_EQ(later.attempts(), 31);
    EXPECT_EQ(waits, 29);
}

TEST(SingleInstanceGuard, AnInstanceThatLetsGoDuringTheRetriesIsReplaced)
{
    QTemporaryDir dir;
    // Held by pointer so that the wait callback below can destroy it, and with it the lock, in the
    // middle of acquire().
    auto holder = std::make_unique<SingleInstanceGuard>(SingleInstanceGuard::Options { QStringLiteral("guard"), dir.path(), 30, 100, {} });
    ASSERT_EQ(holder->acquire(), SingleInstanceGuard::Outcome::OnlyInstance);
    int waits = 0;
    SingleInstanceGuard later({ QStringLiteral("guard"), dir.path(), 30, 100, [&](int) {
                                   if (++waits == 5)
                                       holder.reset(); // the running instance exits
                               } });
    // The lock is released in the fifth wait and the next attempt takes it, so no sixth wait
    // follows.
    EXPECT_EQ(later.acquire(), SingleInstanceGuard::Outcome::OnlyInstance);
    EXPECT_EQ(waits, 5);
}

} // namespace
