// The core's text log copied into the application log: backlog and partial-line rules on
// a real file, the fake-IP collision, and the plain-text file gone with the session.

#include "tests/core/kiln_core_service_test_support.h"

#include "app/core/core_log_bridge.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

using namespace loopback;

// Covers the way from the core's text log to the application log. The bridge tests write to a real
// file with append() and read it with runPass(); the bridge continues from its saved offset, keeps
// an unfinished line back and hands finished ones to a callback that gathers them in lines. The
// onLine hook lets a test act in the middle of a pass. A debug-log session must be open for a pass
// to read. The later tests use the whole service, for the collision check and for the file's end
// with its session.
class CoreLogBridgeTest : public VirtualTimeTest {
protected:
    CoreLogBridgeTest()
        : bridge(SecureLogger::instance(), [this](const QString& line) {
            lines << line;
            if (onLine)
                onLine(line);
        })
    {
        path = dir.filePath(QStringLiteral("logs/zyncore.log"));
        QDir().mkpath(dir.filePath(QStringLiteral("logs")));
        bridge.setLogPath(path);
    }

    void append(const QByteArray& bytes)
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Append);
        f.write(bytes);
    }
    void runPass()
    {
        Future<void> pass = bridge.pass();
        ASSERT_TRUE(waitUntilReady(pass));
    }

    AppLogCapture log; // the debug-log session the bridge works in
    QTemporaryDir dir;
    QString path;
    QStringList lines;
    std::function<void(const QString&)> onLine;
    // Declared last, so it is destroyed first: its callback uses lines and onLine, which must
    // still exist then.
    CoreLogBridge bridge;
};

TEST_F(CoreLogBridgeTest, StartsAtTheEndAndCarriesAPartialLineToTheNextPass)
{
    // Written before start(true), so it lies behind the starting offset and is not copied.
    append("old line that was there before\n");
    bridge.start(true);
    // "second ha" has no line end yet and is held back until "lf" completes it. Spaces at the end
    // of a line are dropped and those at its start kept; blank lines are left out.
    append("first\n  indented  \nsecond ha");
    runPass();
    EXPECT_EQ(lines, (QStringList { QStringLiteral("first"), QStringLiteral("  indented") }));
    append("lf\n\n   \nthird\n");
    runPass();
    EXPECT_EQ(lines,
        (QStringList { QStringLiteral("first"), QStringLiteral("  indented"), QStringLiteral("second half"), QStringLiteral("third") }));
    runPass(); // nothing new
    EXPECT_EQ(lines.size(), 4);
}

TEST_F(CoreLogBridgeTest, ACharacterSplitAcrossTwoReadsIsDecodedWhole)
{
    bridge.start(true);
    // The first read ends after the byte C3 and A9 comes with the next, so the unfinished line has
    // to be kept as bytes. Decoding the two reads separately would spoil the character.
    const QByteArray word("caf\xC3\xA9 ok\n");
    append(word.left(4)); // ends inside the two bytes of the e with acute
    runPass();
    append(word.mid(4));
    runPass();
    EXPECT_EQ(lines, QStringList { QStringLiteral("caf\u00E9 ok") });
}

TEST_F(CoreLogBridgeTest, AnOversizedBacklogIsSkippedToItsLastQuarterMebibyte)
{
    bridge.start(true);
    // 5 MiB of 64-byte lines: the skip lands exactly on a line start.
    QByteArray chunk;
    // Padding to 63 characters plus the line end makes 64 bytes, and 81920 such lines are 5242880
    // bytes.
    for (int i = 0; i < 81920; ++i)
        chunk += QByteArray::number(i).rightJustified(63, '.') + '\n';
    ASSERT_EQ(chunk.size(), 5 * 1024 * 1024);
    append(chunk);
    runPass();
    // Of the 5242880 bytes the last 262144 are kept, so 4980736 are skipped. The kept part holds
    // 262144 / 64 = 4096 lines, from 77824 to 81919.
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Core log bridge skipped oversized backlog (4980736 bytes)")))
        << log.dump().toStdString();
    ASSERT_EQ(lines.size(), 4096);
    EXPECT_TRUE(lines.first().endsWith(QStringLiteral(".77824")));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral(".81919")));
    // The offset counts the skipped bytes too, so they are not read by a later pass.
    EXPECT_EQ(bridge.offset(), 5 * 1024 * 1024);

    // Growth of at most 4 MiB is read in 256 KiB steps, nothing skipped.
    lines.clear();
    // One mebibyte is 16384 of these lines, and one pass hands on 4096: a single step of 256 KiB.
    // A long backlog therefore takes several passes.
    append(chunk.left(1024 * 1024));
    runPass();
    EXPECT_EQ(lines.size(), 4096);
    EXPECT_EQ(log.count(QStringLiteral("skipped oversized backlog")), 1);
}

TEST_F(CoreLogBridgeTest, ATruncatedFileIsReadAgainFromItsStart)
{
    bridge.start(true);
    append("one\ntwo\n");
    runPass();
    // The offset stands at 8 and the new file has 4 bytes. A file shorter than the offset can't be
    // the one read before, so reading starts over at 0.
    QFile::remove(path);
    append("new\n");
    runPass();
    EXPECT_EQ(lines, (QStringList { QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("new") }));
}

TEST_F(CoreLogBridgeTest, EndingTheSessionStopsAPassBeforeItsNextLine)
{
    bridge.start(true);
    append("a\nb\nc\n");
    // The session is closed from inside the callback for "a", with "b" and "c" already waiting in
    // the file. The bridge must look at the session again before it hands on the next line.
    onLine = [](const QString&) { SecureLogger::instance().disable(true, true); };
    runPass();
    EXPECT_EQ(lines, QStringList { QStringLiteral("a") });
    onLine = nullptr;
    runPass(); // no session: nothing at all
    EXPECT_EQ(lines.size(), 1);
}

TEST_F(CoreLogBridgeTest, TheTimerRunsOnePassASecondAndStopRunsALastOne)
{
    // Compared with a starting count, because other parts may have timers of their own pending.
    const int timersBefore = clock().pendingTimers();
    bridge.start(true);
    EXPECT_EQ(clock().pendingTimers(), timersBefore + 1);
    append("tick\n");
    advance(Duration(1000));
    ASSERT_TRUE(KilnCoreServiceTest::waitFor([this] { return lines.size() == 1; }));
    // The clock is not moved after this, so the timer can't bring the line; it has to come from
    // the last pass that stop() starts. That pass ends after stop() has returned, hence the wait.
    append("last\n");
    bridge.stop();
    EXPECT_FALSE(bridge.isRunning());
    EXPECT_EQ(clock().pendingTimers(), timersBefore);
    ASSERT_TRUE(KilnCoreServiceTest::waitFor([this] { return lines.size() == 2; }));
    EXPECT_EQ(lines.last(), QStringLiteral("last"));
}

class FakeIpCollisionTest : public KilnCoreServiceTest { };

TEST_F(FakeIpCollisionTest, OnlyAReservedAddressDuringNativeTunDisconnectsAndOnlyOnce)
{
    EXPECT_EQ(KilnCoreService::fakeIpAnswerAddress(QStringLiteral("dns: Answered fake DNS query example.org fake_ip=198.18.0.1 ttl=1")),
        QStringLiteral("198.18.0.1"));
    EXPECT_EQ(
        KilnCoreService::fakeIpAnswerAddress(QStringLiteral("Answered fake DNS query x fake_ip=198.18.0.2")), QStringLiteral("198.18.0.2"));
    EXPECT_FALSE(KilnCoreService::fakeIpAnswerAddress(QStringLiteral("Answered fake DNS query x fake_ip=198.18.0.3")).has_value());
    EXPECT_FALSE(KilnCoreService::fakeIpAnswerAddress(QStringLiteral("Answered fake DNS query x fake_ip=198.18.0.10")).has_value());
    EXPECT_FALSE(KilnCoreService::fakeIpAnswerAddress(QStringLiteral("answered fake dns query x fake_ip=198.18.0.1")).has_value());
    EXPECT_FALSE(KilnCoreService::fakeIpAnswerAddress(QStringLiteral("Answered fake DNS query x FAKE_IP=198.18.0.1")).has_value());

    // The lines are handed to the service directly, so no core is needed.
    makeService(Core::absent);
    const QString line = QStringLiteral("[dns] Answered fake DNS query a.example fake_ip=198.18.0.1");
    service->checkFakeIpCollision(line); // not connected
    service->setConnected(true);
    // A TUN that is still starting does not count; the check takes effect after markTunActive().
    service->beginTunStart();
    service->checkFakeIpCollision(line); // no native TUN
    EXPECT_EQ(ports.connection->userDisconnects, 0);
    service->markTunActive();
    service->checkFakeIpCollision(QStringLiteral("[dns] Answered fake DNS query a.example fake_ip=198.18.4.4"));
    EXPECT_EQ(ports.connection->userDisconnects, 0);
    // The same line twice, as a log may well repeat it: one disconnect and one crash report must
    // come of it.
    service->checkFakeIpCollision(line);
    service->checkFakeIpCollision(line);
    EXPECT_EQ(ports.connection->userDisconnects, 1);
    ASSERT_EQ(ports.diagnostics->crashes.size(), 1);
    EXPECT_EQ(ports.diagnostics->crashes.first().type, QStringLiteral("tun_fake_ip_gateway_collision"));
    EXPECT_EQ(ports.diagnostics->crashes.first().stack, line);
    EXPECT_EQ(ports.diagnostics->crashes.first().extra["reserved_fake_ip"], "198.18.0.1");
    EXPECT_EQ(service->lastError(),
        QStringLiteral("TUN fake-IP allocator assigned reserved address 198.18.0.1; disconnected to prevent a routing loop."));
}

TEST_F(FakeIpCollisionTest, TheCoresPlainTextLogIsBridgedDuringTheSessionAndDeletedAfterIt)
{
    makeService();
    ASSERT_TRUE(initialize()); // a session is open: the core's file log is turned on
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] setCoreFileLogEnabled(true) -> 0")));
    EXPECT_TRUE(service->logBridge().isRunning());
    Future<qint64> started = bindings->start(toQString(config({ { "b1", "b1", 0 } }, directOutbound()).dump()));
    ASSERT_TRUE(waitUntilReady(started));
    ASSERT_EQ(started.result(), 0);
    const QString file = service->coreLogPath();
    ASSERT_TRUE(QFileInfo::exists(file));
    // One second on the virtual clock is one tick of the bridge. The file is then read in real
    // time, so the line is waited for.
    advance(Duration(1000));
    ASSERT_TRUE(waitFor([this] { return log.contains(QStringLiteral("[CoreText] [Core] engine started")); })) << log.dump().toStdString();

    // The engine is still running when the session ends, so the file is removed under a live core.
    // The check is repeated after stop(), in case stopping would bring the file back.
    SecureLogger::instance().disable(true, true); // the session ends
    ASSERT_TRUE(waitFor([&file] { return !QFileInfo::exists(file); }));
    EXPECT_FALSE(service->logBridge().isRunning());
    ASSERT_TRUE(waitUntilReady(bindings->stop()));
    EXPECT_FALSE(QFileInfo::exists(file)); // the core writes no more
}

} // namespace
