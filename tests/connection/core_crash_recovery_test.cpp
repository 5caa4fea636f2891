// Crash recovery in virtual time over a core service without a loaded core: the back-off
// schedule, the fail-closed hold with the kill switch, the give-up, runs overtaken by the
// user, the one report of an unexpected stop and the bounded waits for a stuck cleanup.

#include "app/connection/connection_lifecycle.h"
#include "app/connection/core_crash_recovery.h"
#include "app/log/breadcrumbs.h"
#include "tests/core/kiln_core_service_test_support.h"
#include "tests/support/kiln_core_service_peer.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class CoreCrashRecoveryTest : public KilnCoreServiceTest {
protected:
    void SetUp() override
    {
        makeService(Core::absent);
        service->adoptSwitchedNode(node(), QStringLiteral("cs-1"));
        service->setConnected(true);
        QObject::connect(service.get(), &KilnCoreService::failClosedChanged, service.get(), [this](bool on) { failClosedEvents << on; });
        QObject::connect(service.get(), &KilnCoreService::currentNodeChanged, service.get(),
            [this](const std::optional<ServerNode>& current) { nodeChanges << current; });
        CoreCrashRecovery::Neighbours n;
        n.core = service.get();
        n.lifecycle = &lifecycle;
        n.reconnect = [this](const ServerNode& target, RouteMode, const std::optional<QString>& sessionId) {
            events << QStringLiteral("reconnect");
            reconnects << clock().monotonicNow().count();
            reconnectSessions << sessionId;
            EXPECT_EQ(target.name(), QStringLiteral("n1"));
            const bool ok = reconnectAnswers.isEmpty() ? false : reconnectAnswers.takeFirst();
            if (ok)
                service->clearFailClosed(QStringLiteral("tunnel restored"));
            return Future<bool>::ready(ok);
        };
        n.disconnect = [this](const QString&) {
            ++disconnects;
            if (disconnectStopsCore)
                service->finalizeDisconnected(); // what a confirmed teardown ends with
            else
                service->setCleanupPending(true);
            return Future<bool>::ready(disconnectStopsCore);
        };
        n.awaitCleanupSettled = [this](std::optional<Duration> bound) {
            bounds << bound;
            if (!service->cleanupPending())
                return Future<bool>::ready(true);
            // A stuck stop: nothing settles before the bound.
            Completer<bool> settled;
            if (bound)
                clock().singleShot(*bound, [settled]() mutable { settled.complete(false); });
            return settled.future();
        };
        n.killSwitchOn = [this] { return killSwitch; };
        n.reportUnexpectedStop = [this](const QString& message, const Json& details) { stopReports.append({ message, details }); };
        n.residentSetBytes = [] { return std::optional<qint64>(4096); };
        n.reportEntryFailure = [this](const ServerNode& failed, const std::optional<ServerNode>& dialed, const QString& trigger,
                                   const std::optional<ProbeResult>& probe) {
            events << QStringLiteral("entry failure");
            entryFailures.append({ failed, dialed, trigger, probe });
        };
        n.breadcrumbs = &Breadcrumbs::instance();
        n.clock = &clock();
        recovery = std::make_unique<CoreCrashRecovery>(n);
    }

    static ServerNode node()
    {
        return ServerNode(QStringLiteral("127.0.0.1"), QStringLiteral("n1"), 8388, QStringLiteral("ss"), Json::object());
    }

    void runFor(Duration span)
    {
        for (Duration spent { 0 }; spent < span; spent += 100ms) {
            advance(100ms);
            QCoreApplication::processEvents();
        }
    }

    ConnectionLifecycle lifecycle;
    std::unique_ptr<CoreCrashRecovery> recovery;
    QList<qint64> reconnects;
    QList<std::optional<QString>> reconnectSessions;
    QList<bool> reconnectAnswers;
    QList<std::optional<Duration>> bounds;
    QList<bool> failClosedEvents;
    QList<std::optional<ServerNode>> nodeChanges;
    QList<std::pair<QString, Json>> stopReports;
    struct EntryFailure {
        ServerNode node;
        std::optional<ServerNode> dialed;
        QString trigger;
        std::optional<ProbeResult> probe;
    };
    QList<EntryFailure> entryFailures;
    QStringList events;
    int disconnects = 0;
    bool disconnectStopsCore = true;
    bool killSwitch = false;
};

TEST_F(CoreCrashRecoveryTest, FailingReconnectsBackOffTwoFourEightSecondsThenGiveUp)
{
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("zyn_state_stopped")), QStringLiteral("test"));
    EXPECT_TRUE(service->connecting());
    runFor(20s);
    EXPECT_EQ(reconnects, (QList<qint64> { 2000, 6000, 14000 }));
    EXPECT_EQ(reconnectSessions.value(0), QStringLiteral("cs-1"));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Core crashed, recovery attempt 4/3")));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Max recovery attempts reached, giving up")));
    EXPECT_EQ(log.count(QStringLiteral("[KilnCore] Retrying in 4s (exponential backoff)...")), 1);
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(service->connecting());
    EXPECT_FALSE(service->recoveryInProgress());
    EXPECT_FALSE(service->connectionLockHeld());
    EXPECT_TRUE(failClosedEvents.isEmpty());
    // The teardown kept the session for the recovery; given up, nothing is current any more.
    EXPECT_FALSE(service->connected());
    EXPECT_FALSE(service->currentNode().has_value());
    EXPECT_FALSE(service->dialNode().has_value());
    EXPECT_FALSE(service->connectionSessionId().has_value());
    EXPECT_EQ(service->recoveryAttempts(), 0);
    EXPECT_EQ(nodeChanges, (QList<std::optional<ServerNode>> { std::nullopt }));
}

TEST_F(CoreCrashRecoveryTest, WithTheKillSwitchOnItHoldsFailClosedAndRetriesEveryFifteenSeconds)
{
    killSwitch = true;
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("zyn_state_stopped")), QStringLiteral("test"));
    runFor(59s);
    // Three fast attempts, the hold's retry 15 s later, then three fast attempts again.
    EXPECT_EQ(reconnects, (QList<qint64> { 2000, 6000, 14000, 29000, 31000, 35000, 43000, 58000 }));
    EXPECT_EQ(failClosedEvents, QList<bool> { true });
    EXPECT_TRUE(service->failClosed());
    EXPECT_TRUE(service->connecting());
    EXPECT_EQ(disconnects, 0); // nothing torn down: traffic stays blocked
    EXPECT_EQ(log.count(QStringLiteral("[KilnCore] fail-closed slow-retry connect returned false")), 2);

    // A reconnect that succeeds ends the hold; the reconnecting state waits for the liveness probe.
    reconnectAnswers = { true };
    runFor(3s);
    EXPECT_FALSE(service->failClosed());
    EXPECT_TRUE(service->connecting());
    EXPECT_FALSE(service->recoveryInProgress());
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Recovery connect completed (local checks only)")));
}

TEST_F(CoreCrashRecoveryTest, AUserDisconnectDuringTheBackOffEndsTheRun)
{
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("zyn_state_stopped")), QStringLiteral("test"));
    runFor(1s);
    // What the user's disconnect does first, then its confirmed teardown.
    service->beginUserDisconnect();
    service->finalizeDisconnected();
    EXPECT_TRUE(service->currentNode().has_value()) << "kept while the run waits out its back-off";
    runFor(30s);
    EXPECT_TRUE(reconnects.isEmpty());
    EXPECT_FALSE(service->connecting());
    EXPECT_FALSE(service->recoveryInProgress());
    EXPECT_FALSE(service->currentNode().has_value());
}

TEST_F(CoreCrashRecoveryTest, AnOpenTeardownScopeEndsTheContinuation)
{
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("zyn_state_stopped")), QStringLiteral("test"));
    runFor(3s); // first attempt failed; the continuation waits 4 s
    lifecycle.beginTeardown();
    runFor(30s);
    EXPECT_EQ(reconnects.size(), 1);
    EXPECT_FALSE(service->connecting());
    lifecycle.endTeardown();
}

// The lost node's entry is reported once per crash, before the first reconnect dials it
// again; the continuations of the same run do not report it again.
TEST_F(CoreCrashRecoveryTest, TheFirstRunReportsTheLostEntryOnceBeforeItsReconnect)
{
    const ServerNode dialed(QStringLiteral("10.0.0.7"), QStringLiteral("n1"), 443, QStringLiteral("ss"), Json::object());
    service->adoptLaneSwitch(node(), dialed, QStringLiteral("cs-1"), QStringLiteral("{}"));
    CoreCrashRecovery::Request request;
    ProbeResult probe;
    probe.failureKind = QStringLiteral("timeout");
    probe.failureStage = QStringLiteral("connect");
    request.probe = probe;
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("liveness_probe_failed"), request), QStringLiteral("test"));
    ASSERT_EQ(entryFailures.size(), 1);
    EXPECT_EQ(entryFailures[0].node.name(), QStringLiteral("n1"));
    EXPECT_EQ(entryFailures[0].node.server(), QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(entryFailures[0].dialed.has_value());
    EXPECT_EQ(entryFailures[0].dialed->server(), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(entryFailures[0].dialed->port(), 443);
    EXPECT_EQ(entryFailures[0].trigger, QStringLiteral("liveness_probe_failed"));
    ASSERT_TRUE(entryFailures[0].probe.has_value());
    EXPECT_EQ(entryFailures[0].probe->failureKind, QStringLiteral("timeout"));
    EXPECT_EQ(entryFailures[0].probe->failureStage, QStringLiteral("connect"));
    runFor(20s);
    EXPECT_EQ(reconnects.size(), 3) << "three failed attempts, each a continuation";
    EXPECT_EQ(entryFailures.size(), 1);
    EXPECT_EQ(events.value(0), QStringLiteral("entry failure"));
}

TEST_F(CoreCrashRecoveryTest, ASecondRequestWhileOneRunsIsSkipped)
{
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("zyn_state_stopped")), QStringLiteral("test"));
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("liveness_probe_failed")), QStringLiteral("test"));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Crash recovery already in progress, skipping")));
    EXPECT_EQ(service->recoveryAttempts(), 1);
    runFor(20s); // the first run gives up, so no wait outlives the test
    EXPECT_FALSE(service->recoveryInProgress());
}

TEST_F(CoreCrashRecoveryTest, WithoutANodeTheFirstRunGivesUpWhateverTheKillSwitch)
{
    killSwitch = true;
    KilnCoreServicePeer(*service).forgetCurrentNode();
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("zyn_state_stopped")), QStringLiteral("test"));
    runFor(1s);
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Max recovery attempts reached, giving up")));
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(reconnects.isEmpty());
    EXPECT_TRUE(entryFailures.isEmpty());
    EXPECT_FALSE(service->failClosed());
    EXPECT_FALSE(service->connecting());
}

TEST_F(CoreCrashRecoveryTest, TheUnexpectedStopOfAConnectionIsReportedOnceWithTheProblemText)
{
    CoreCrashRecovery::Request request;
    request.detail = QStringLiteral("Core TUN data-plane task exited unexpectedly");
    request.report = true;
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("tun_data_plane_failed"), request), QStringLiteral("test"));
    runFor(3s);
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("zyn_state_stopped"), request), QStringLiteral("test"));
    runFor(20s);
    ASSERT_EQ(stopReports.size(), 1);
    EXPECT_EQ(stopReports[0].first, QStringLiteral("Core TUN data-plane task exited unexpectedly"));
    const Json& details = stopReports[0].second;
    EXPECT_EQ(details.value("trigger", std::string()), "tun_data_plane_failed");
    EXPECT_EQ(details.value("protocol", std::string()), "ss");
    EXPECT_EQ(details.value("recovery_attempt_before", -1), 0);
    EXPECT_EQ(details.value("rss_bytes", 0), 4096);
    EXPECT_FALSE(details.value("ffi_loaded", true));
}

TEST_F(CoreCrashRecoveryTest, WithoutAnyErrorTextTheReportSaysSo)
{
    CoreCrashRecovery::Request request;
    request.report = true;
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("zyn_state_stopped"), request), QStringLiteral("test"));
    ASSERT_EQ(stopReports.size(), 1);
    EXPECT_EQ(stopReports[0].first, QStringLiteral("Core stopped without a reported error"));
    runFor(20s);
    EXPECT_FALSE(service->recoveryInProgress());
}

TEST_F(CoreCrashRecoveryTest, AStuckStopAtTheGiveUpReleasesTheLockAfterTheBoundAndStaysFailClosed)
{
    disconnectStopsCore = false;
    for (int spent = 0; spent < 3; ++spent) { // three attempts of the budget already spent
        service->beginRecoveryRun();
        service->endRecoveryRun();
    }
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("zyn_state_stopped")), QStringLiteral("test"));
    runFor(1s);
    EXPECT_TRUE(service->connectionLockHeld());
    runFor(30s);
    EXPECT_FALSE(service->connectionLockHeld());
    EXPECT_TRUE(service->cleanupPending());
    EXPECT_FALSE(service->connecting());
    ASSERT_FALSE(bounds.isEmpty());
    EXPECT_EQ(bounds.last(), std::optional<Duration>(30000ms));
}

TEST_F(CoreCrashRecoveryTest, ALockedConnectionDefersTheFirstRunAndLetsAContinuationWait)
{
    Future<void> lock = service->acquireConnectionLock();
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("zyn_state_stopped")), QStringLiteral("test"));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Connection lock held; deferring crash recovery")));
    EXPECT_FALSE(service->recoveryInProgress());

    service->setConnecting(true);
    CoreCrashRecovery::Request continuation;
    continuation.connectGeneration = service->connectGeneration();
    continuation.teardownGeneration = lifecycle.generation();
    continuation.node = node();
    spawn(recovery->recoverFromCoreFailure(QStringLiteral("zyn_state_stopped"), continuation), QStringLiteral("test"));
    runFor(5s);
    EXPECT_TRUE(reconnects.isEmpty());
    service->releaseConnectionLock();
    runFor(3s);
    EXPECT_EQ(reconnects, QList<qint64> { 7000 }); // released at 5 s, then 2 s of back-off
    runFor(20s);
    EXPECT_FALSE(service->recoveryInProgress());
}

TEST(CoreCrashRecoveryBudget, DecidesAndBacksOff)
{
    struct Row {
        int attempt;
        bool hasNode;
        bool killSwitch;
        RecoveryBudgetAction action;
    };
    const Row rows[] = {
        { 1, true, false, RecoveryBudgetAction::fastRetry },
        { 3, true, true, RecoveryBudgetAction::fastRetry },
        { 4, true, false, RecoveryBudgetAction::giveUp },
        { 4, true, true, RecoveryBudgetAction::slowRetry },
        { 1, false, true, RecoveryBudgetAction::giveUp },
    };
    for (const Row& r : rows)
        EXPECT_EQ(CoreCrashRecovery::decide(r.attempt, r.hasNode, r.killSwitch), r.action) << r.attempt << r.hasNode << r.killSwitch;
    const std::pair<int, qint64> waits[] = { { 0, 1000 }, { 1, 2000 }, { 2, 4000 }, { 3, 8000 }, { 4, 16000 }, { 5, 30000 }, { 9, 30000 } };
    for (const auto& [attempt, ms] : waits)
        EXPECT_EQ(CoreCrashRecovery::backoff(attempt).count(), ms) << attempt;
}

} // namespace
