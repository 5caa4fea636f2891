// The fail-closed gate before a new core starts, over a fake core service, in virtual time.

#include "app/connection/connect_gate.h"

#include "tests/support/await_task.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct FakeService {
    std::optional<int> lifecycle = 0;
    bool coreRunning = false;
    bool coreStateThrows = false;
    bool tunnelRunning = false;
    bool pending = false;
    bool tun = false;
    std::optional<Completer<CleanupOutcome>> cleanup;
    std::optional<Completer<int>> nativeStop;
    int cleanupsStarted = 0;
    std::optional<QString> lastError;

    ConnectGate gate(VirtualClock& clock)
    {
        ConnectGate::Neighbours n;
        n.lifecycleState = [this] { return lifecycle; };
        n.coreReportsRunning = [this] {
            if (coreStateThrows)
                throw std::runtime_error("zyn_state");
            return coreRunning;
        };
        n.tunnelRunning = [this] { return tunnelRunning; };
        n.cleanupPending = [this] { return pending; };
        n.markCleanupPending = [this] { pending = true; };
        n.retainedCleanup = [this]() -> std::optional<Future<CleanupOutcome>> {
            if (!cleanup)
                return std::nullopt;
            return cleanup->future();
        };
        n.retainedNativeStop = [this]() -> std::optional<Future<int>> {
            if (!nativeStop)
                return std::nullopt;
            return nativeStop->future();
        };
        n.runCleanup = [this] {
            if (!cleanup) {
                cleanup.emplace();
                pending = true;
                ++cleanupsStarted;
            }
            return cleanup->future();
        };
        n.tunMode = [this] { return tun; };
        n.setLastError = [this](const QString& text) { lastError = text; };
        return ConnectGate(std::move(n), clock);
    }

    // The teardown confirmed both halves: nothing pending, the core idle.
    void finishCleanup()
    {
        pending = false;
        lifecycle = lifecycle ? std::optional<int>(0) : std::nullopt;
        Completer<CleanupOutcome> done = *cleanup;
        cleanup.reset();
        done.complete(CleanupOutcome { true, true, 0 });
    }
    void failCleanup()
    {
        Completer<CleanupOutcome> done = *cleanup;
        cleanup.reset();
        done.fail(std::make_exception_ptr(std::runtime_error("teardown threw")));
    }
};

const QString kShuttingDown = QStringLiteral("Previous tunnel session is still shutting down. Please wait a few seconds and try again.");

class ConnectGateTest : public testing::Test {
protected:
    Future<bool> start() { return gate.ensurePriorCleanupSettled(); }
    bool settle(const Future<bool>& f, Duration limit = std::chrono::minutes(1))
    {
        EXPECT_TRUE(runUntilReady(clock, f, limit));
        return f.isReady() && f.result();
    }

    VirtualClock clock;
    FakeService core;
    ConnectGate gate = core.gate(clock);
};

TEST_F(ConnectGateTest, AnIdleOrRunningCoreThatAgreesWithTheClientPassesAtOnce)
{
    EXPECT_TRUE(settle(start()));
    core.lifecycle = 2;
    core.tunnelRunning = true;
    EXPECT_TRUE(settle(start()));
    EXPECT_EQ(core.cleanupsStarted, 0);
    EXPECT_FALSE(core.lastError);
}

TEST_F(ConnectGateTest, AnInvalidLifecycleRefusesWithoutJoiningEvenWhenNothingIsPending)
{
    for (int state : { 4, -1 }) {
        core.lifecycle = state;
        core.lastError.reset();
        EXPECT_FALSE(settle(start()));
        EXPECT_EQ(core.lastError,
            QStringLiteral("The tunnel runtime reported an invalid lifecycle state. Restart the app before connecting again."));
        EXPECT_EQ(core.cleanupsStarted, 0);
    }
}

TEST_F(ConnectGateTest, ATransitionalCoreIsTornDownAndJoinedBeforeTheStart)
{
    core.lifecycle = 1;
    const Future<bool> allowed = start();
    clock.advance(Duration(3000));
    QCoreApplication::processEvents();
    ASSERT_FALSE(allowed.isReady());
    EXPECT_EQ(core.cleanupsStarted, 1);
    EXPECT_TRUE(core.pending);
    core.finishCleanup();
    EXPECT_TRUE(settle(allowed));
}

TEST_F(ConnectGateTest, ACleanupEndingInAnErrorKeepsTheClientFailClosed)
{
    core.pending = true;
    const Future<bool> allowed = start();
    QCoreApplication::processEvents();
    ASSERT_EQ(core.cleanupsStarted, 1);
    core.failCleanup();
    EXPECT_FALSE(settle(allowed));
    EXPECT_EQ(core.lastError, kShuttingDown);
    EXPECT_TRUE(core.pending);
}

TEST_F(ConnectGateTest, TheJoinWaitsFifteenSecondsOrThirtyInTunMode)
{
    for (bool tun : { false, true }) {
        core = FakeService {};
        core.tun = tun;
        core.lifecycle = 3;
        const Future<bool> allowed = start();
        const Duration limit = tun ? Duration(30000) : Duration(15000);
        clock.advance(limit - Duration(100));
        QCoreApplication::processEvents();
        EXPECT_FALSE(allowed.isReady()) << tun;
        clock.advance(Duration(200));
        QCoreApplication::processEvents();
        ASSERT_TRUE(allowed.isReady()) << tun;
        EXPECT_FALSE(allowed.result());
        EXPECT_EQ(core.lastError, kShuttingDown);
        core.finishCleanup();
    }
}

TEST_F(ConnectGateTest, AnOldCoreStillRunningBehindTheClientsBackIsStoppedFirst)
{
    core.lifecycle.reset();
    core.coreRunning = true;
    const Future<bool> allowed = start();
    QCoreApplication::processEvents();
    EXPECT_EQ(core.cleanupsStarted, 1);
    core.finishCleanup();
    EXPECT_TRUE(settle(allowed));

    core.coreStateThrows = true;
    EXPECT_TRUE(settle(start()));
    EXPECT_EQ(core.cleanupsStarted, 1);
}

TEST_F(ConnectGateTest, ANativeStopStillRetainedKeepsTheGateClosedUntilItEnds)
{
    core.nativeStop.emplace();
    const Future<bool> allowed = start();
    clock.advance(Duration(5000));
    QCoreApplication::processEvents();
    ASSERT_FALSE(allowed.isReady());
    Completer<int> stop = *core.nativeStop;
    core.nativeStop.reset();
    stop.complete(0);
    EXPECT_TRUE(settle(allowed));
    EXPECT_EQ(core.cleanupsStarted, 0);
}

TEST_F(ConnectGateTest, AnExhaustedDeadlineIsNotSettledEvenForAFinishedCleanup)
{
    core.cleanup.emplace();
    core.cleanup->complete(CleanupOutcome { true, true, 0 });
    EXPECT_FALSE(settle(gate.awaitCleanupSettled(Duration(0))));
    EXPECT_TRUE(settle(gate.awaitCleanupSettled()));
}

TEST_F(ConnectGateTest, ConfirmationNeedsBothHalvesStopped)
{
    EXPECT_TRUE(settle(gate.awaitCleanupConfirmed(Duration(1000))));
    core.pending = true;
    Future<bool> confirmed = gate.awaitCleanupConfirmed(Duration(1000));
    QCoreApplication::processEvents();
    Completer<CleanupOutcome> done = *core.cleanup;
    core.cleanup.reset();
    done.complete(CleanupOutcome { true, false, -1 });
    EXPECT_FALSE(settle(confirmed));

    confirmed = gate.awaitCleanupConfirmed(Duration(1000));
    EXPECT_FALSE(settle(confirmed));
    core.finishCleanup();
}

TEST(SettleAfterTeardown, StoppedElseJoinedElseConfirmed)
{
    struct Case {
        bool stopped, joined, confirmed, expected;
        int joins, confirms;
    };
    const Case cases[] = {
        { true, false, false, true, 0, 0 },
        { false, true, false, true, 1, 0 },
        { false, false, true, true, 1, 1 },
        { false, false, false, false, 1, 1 },
    };
    for (const Case& c : cases) {
        int joins = 0;
        int confirms = 0;
        const Future<bool> f = ConnectGate::settleAfterTeardown(
            c.stopped,
            [&] {
                ++confirms;
                return Future<bool>::ready(c.confirmed);
            },
            [&] {
                ++joins;
                return Future<bool>::ready(c.joined);
            });
        ASSERT_TRUE(waitUntilReady(f, 1000));
        EXPECT_EQ(f.result(), c.expected);
        EXPECT_EQ(joins, c.joins);
        EXPECT_EQ(confirms, c.confirms);
    }
}

} // namespace
