// Disconnect cleanup: the single-flight slots, fail-closed until the teardown is
// confirmed, the three automatic retries and their exhaustion, and the final reset.

#include "tests/core/kiln_core_service_test_support.h"
#include "tests/support/kiln_core_service_peer.h"

#include "app/log/breadcrumbs.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

namespace {

using namespace loopback;

Future<void> proxyRestoreFails()
{
    return Future<void>::failed(std::make_exception_ptr(AppError(QStringLiteral("proxy"), QStringLiteral("restore refused"))));
}

class DisconnectCleanupTest : public KilnCoreServiceTest { };

TEST_F(DisconnectCleanupTest, ASecondCallerJoinsTheCleanupInFlight)
{
    makeService(Core::absent);
    QSignalSpy pending(service.get(), &KilnCoreService::cleanupPendingChanged);
    QSignalSpy connectedChanges(service.get(), &KilnCoreService::connectedChanged);
    Completer<void> restore;
    ports.network->restore = [restore] { return restore.future(); };
    Future<CleanupOutcome> first = service->runDisconnectCleanup();
    Future<CleanupOutcome> second = service->runDisconnectCleanup();
    EXPECT_TRUE(second.sameAs(first));
    EXPECT_EQ(pending.count(), 1);
    EXPECT_TRUE(service->cleanupPending());
    restore.complete();
    ASSERT_TRUE(first.isReady());
    EXPECT_EQ(first.result(), (CleanupOutcome { true, true, 0 }));
    EXPECT_FALSE(service->cleanupPending());
    EXPECT_EQ(pending.count(), 2);
    ASSERT_EQ(connectedChanges.count(), 1);
    EXPECT_FALSE(connectedChanges.first().first().toBool());
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Finalizing disconnected state (activeOutbound=p0)")));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Disconnected")));
    EXPECT_EQ(ports.egress->laneSplitClears, 1);
    EXPECT_EQ(ports.diagnostics->uploadPasses, 1);
    EXPECT_EQ(ports.network->tunSessionEnds, 1);
}

TEST_F(DisconnectCleanupTest, FailingTeardownsAreRetriedThreeTimesThenReportedOnce)
{
    makeService(Core::absent);
    ports.network->restore = [] { return proxyRestoreFails(); };
    Future<CleanupOutcome> first = service->runDisconnectCleanup();
    ASSERT_TRUE(first.isReady());
    EXPECT_EQ(first.result(), (CleanupOutcome { false, true, 0 }));
    EXPECT_EQ(
        service->lastError(), QStringLiteral("Tunnel cleanup did not finish safely. Retry cleanup before creating another connection."));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Disconnect cleanup failed (networkingStopped=false, coreStopped=true, "
                                            "stopResult=0); remaining fail-closed in cleanup state")));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Desktop networking teardown failed: ")));
    const std::pair<qint64, int> schedule[] = { { 1999, 1 }, { 1, 2 }, { 4999, 2 }, { 1, 3 }, { 9999, 3 }, { 1, 4 } };
    for (const auto& [step, restores] : schedule) {
        advance(Duration(step));
        EXPECT_EQ(ports.network->restores, restores) << "after +" << step;
    }
    EXPECT_FALSE(service->cleanupRetryArmed());
    EXPECT_TRUE(service->cleanupPending());
    EXPECT_EQ(
        log.count(QStringLiteral(
            "[KilnCore] Automatic cleanup retry budget exhausted; waiting for an explicit retry without releasing fail-closed state")),
        1);
    ASSERT_EQ(ports.diagnostics->events.size(), 1);
    const auto& event = ports.diagnostics->events.first();
    EXPECT_EQ(event.context, QStringLiteral("kiln_core_service"));
    EXPECT_EQ(event.errorType, QStringLiteral("tunnel_cleanup_failure"));
    EXPECT_EQ(event.source, QStringLiteral("tunnel_recovery"));
    EXPECT_EQ(event.message, service->lastError());
    EXPECT_EQ(compactJsonText(event.details),
        QStringLiteral("{\"platform\":\"linux\",\"route_mode\":\"rule\",\"tunnel_mode\":\"system_proxy\",\"protocol\":\"unknown\","
                       "\"native_tun_active\":false,\"cleanup_pending\":true,\"ffi_loaded\":false,\"lifecycle_state\":null,"
                       "\"rss_bytes\":104857600}"));
    EXPECT_EQ(Breadcrumbs::instance().items().last().message, QStringLiteral("tunnel_cleanup_retry_exhausted"));
    advance(Duration(60000));
    EXPECT_EQ(ports.network->restores, 4);

    // An explicit retry that fails: the exhaustion line again, no second report.
    service->runDisconnectCleanup();
    EXPECT_EQ(log.count(QStringLiteral("Automatic cleanup retry budget exhausted")), 2);
    EXPECT_EQ(ports.diagnostics->events.size(), 1);

    // One that succeeds releases fail-closed and gives a later failure its three retries again.
    ports.network->restore = [] { return Future<void>::ready(); };
    ASSERT_EQ(service->runDisconnectCleanup().result(), (CleanupOutcome { true, true, 0 }));
    EXPECT_FALSE(service->cleanupPending());
    ports.network->restore = [] { return proxyRestoreFails(); };
    const int before = ports.network->restores;
    service->runDisconnectCleanup();
    advance(Duration(2000 + 5000 + 10000));
    EXPECT_EQ(ports.network->restores, before + 4);
}

TEST_F(DisconnectCleanupTest, ARetryWhileANativeStopIsRetainedDoesNothing)
{
    makeService();
    ASSERT_TRUE(initialize());
    ports.network->restore = [] { return proxyRestoreFails(); };
    Future<CleanupOutcome> failed = service->runDisconnectCleanup();
    ASSERT_TRUE(waitUntilReady(failed));
    EXPECT_FALSE(failed.result().networkingStopped);
    ASSERT_TRUE(service->cleanupRetryArmed());

    core.script({ { "exports", { { "zyn_end", { { "hang", true } } } } } });
    Future<int> stop = service->awaitNativeStop();
    advance(Duration(2000)); // the retry timer fires while the stop hangs
    EXPECT_FALSE(stop.isReady()); // the 5 s wait is not over yet
    EXPECT_TRUE(service->nativeStopRetained());
    EXPECT_FALSE(service->cleanupRetryArmed());
    EXPECT_EQ(ports.network->restores, 1);
    advance(Duration(3000));
    ASSERT_TRUE(stop.isReady());
    EXPECT_EQ(stop.result(), -1);
    EXPECT_TRUE(
        log.contains(QStringLiteral("[KilnCore] stop() timed out after 5s; native operation retained (worker isolate is still running)")));
    EXPECT_TRUE(service->nativeStopRetained());

    core.script(Json::object());
    ASSERT_TRUE(waitFor([this] { return !service->nativeStopRetained(); }));
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] stop() -> 0 (worker isolate)")));
}

TEST_F(DisconnectCleanupTest, TheCoreCountsAsStoppedByItsCodeAndLifecycleInEveryTunnelMode)
{
    makeService();
    ASSERT_TRUE(initialize());
    struct Case {
        const char* name;
        int endCode;
        int lifecycle;
        bool stopped;
        bool busyLine;
    } cases[] = {
        // A success code while the lifecycle still reads busy stays fail-closed.
        { "success while running", 0, 2, false, true },
        { "success while stopping", 0, 3, false, true },
        { "success and idle", 0, 0, true, false },
        { "failure but idle", 5, 0, true, false },
        { "failure while running", 5, 2, false, false },
    };
    for (const bool tun : { false, true }) {
        for (const Case& c : cases) {
            const std::string name = std::string(tun ? "tun: " : "system proxy: ") + c.name;
            log.clear();
            if (tun)
                service->beginTunStart();
            else
                service->abandonTunStart();
            const int restores = ports.network->restores;
            core.script(
                { { "exports", { { "zyn_end", { { "rc", c.endCode } } }, { "zyn_lifecycle_state", { { "rc", c.lifecycle } } } } } });
            Future<CleanupOutcome> result = service->runDisconnectCleanup();
            ASSERT_TRUE(waitUntilReady(result)) << name;
            EXPECT_EQ(result.result().coreStopped, c.stopped) << name;
            EXPECT_EQ(result.result().stopCode, c.endCode) << name;
            // The core owns the TUN device: its networking is down exactly when the core is.
            EXPECT_EQ(result.result().networkingStopped, tun ? c.stopped : true) << name;
            EXPECT_EQ(ports.network->restores, tun ? restores : restores + 1) << name;
            EXPECT_EQ(log.contains(QStringLiteral("[KilnCore] zyn_end reported success while lifecycle=%1; keeping the cleanup pending "
                                                  "until the core reads idle")
                                       .arg(c.lifecycle)),
                c.busyLine)
                << name;
            service->setCleanupPending(false);
        }
    }
}

TEST_F(DisconnectCleanupTest, FinalizingDuringRecoveryKeepsTheNodeAndResetsTheSession)
{
    makeService(Core::absent);
    const ServerNode node(QStringLiteral("198.51.100.4"), QStringLiteral("n"), 443, QStringLiteral("trojan"), Json::object());
    service->setConnected(true);
    service->adoptSwitchedNode(node, QStringLiteral("cs-1"));
    KilnCoreServicePeer peer(*service);
    peer.setCurrentNodeKey(QStringLiteral("key"));
    service->beginRecoveryRun();
    service->endRecoveryRun();
    service->beginRecoveryRun(); // the second attempt runs
    service->beginTunStart();
    peer.setActiveOutboundTag(QStringLiteral("p2"));
    service->setRequestedRouteMode(RouteMode::global);
    service->markTunActive();
    peer.setTunBypassSet({ QStringLiteral("198.51.100.4") });
    const int bypassGeneration = service->tunBypassGeneration();
    service->finalizeDisconnected();
    EXPECT_FALSE(service->connected());
    EXPECT_TRUE(service->currentNode().has_value());
    EXPECT_TRUE(service->dialNode().has_value());
    EXPECT_EQ(service->currentNodeKey(), QStringLiteral("key"));
    EXPECT_EQ(service->recoveryAttempts(), 2);
    EXPECT_EQ(service->tunnelMode(), TunnelMode::systemProxy);
    EXPECT_EQ(service->appliedRouteMode(), RouteMode::global);
    EXPECT_EQ(service->activeOutboundTag(), QStringLiteral("p0"));
    EXPECT_FALSE(service->nativeTunActive());
    EXPECT_FALSE(service->tunBypassSet().has_value());
    EXPECT_EQ(service->tunBypassGeneration(), bypassGeneration + 1);

    service->endRecoveryRun();
    service->finalizeDisconnected();
    EXPECT_FALSE(service->currentNode().has_value());
    EXPECT_EQ(service->recoveryAttempts(), 0);
}

TEST_F(DisconnectCleanupTest, ASessionKeptForARecoveryGoesOnceNothingIsLeftToReconnectIt)
{
    makeService(Core::absent);
    const ServerNode node(QStringLiteral("198.51.100.4"), QStringLiteral("n"), 443, QStringLiteral("trojan"), Json::object());
    service->setConnected(true);
    service->adoptSwitchedNode(node, QStringLiteral("cs-1"));
    service->beginRecoveryRun();
    service->finalizeDisconnected();
    ASSERT_TRUE(service->currentNode().has_value());

    Future<void> lock = service->acquireConnectionLock(); // a user connect takes over
    service->setConnecting(false);
    service->endRecoveryRun();
    EXPECT_TRUE(service->currentNode().has_value()) << "the connect in flight owns the session";
    service->releaseConnectionLock();
    EXPECT_FALSE(service->currentNode().has_value());
    EXPECT_FALSE(service->dialNode().has_value());
    EXPECT_FALSE(service->connectionSessionId().has_value());
    EXPECT_EQ(service->recoveryAttempts(), 0);
}

} // namespace
