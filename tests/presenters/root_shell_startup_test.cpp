#include "app/presenters/root_shell_startup.h"

#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// Every step records its name; the asynchronous ones finish when the test says so.
class RootShellStartupTest : public VirtualTimeTest {
protected:
    RootShellStartupTest()
    {
        RootShellStartup::Steps& s = steps;
        s.clock = &clock();
        s.appLog = [this](const QString& line) { logs << line; };
        s.consoleLine = [this](const QString& line) { console << line; };
        const auto note = [this](const char* name) { return [this, name] { order << QLatin1String(name); }; };
        const auto ready = [this](const char* name) {
            return [this, name] {
                order << QLatin1String(name);
                return Future<void>::ready();
            };
        };
        s.advanceTeardownGeneration = note("teardown generation");
        s.currentTenant = [this] { return tenant; };
        s.sessionGeneration = [this] { return session; };
        s.startRuntimeInfoLoad = note("runtime info");
        s.subscribeConfigChanges = note("config stream");
        s.subscribeTunnelRunning = note("running stream");
        s.subscribeRecoveryReconnecting = note("recovery stream");
        s.createTunRuleGate = note("tun rule gate");
        s.subscribeCleanupPending = note("cleanup stream");
        s.subscribeNodeSubscription = note("node subscription stream");
        s.desktopNetworkRecovery = [this] {
            order << QStringLiteral("network recovery");
            return recovery.future();
        };
        s.syncWithRunningTunnel = ready("sync tunnel");
        s.cleanupPending = [this] { return cleanupPending; };
        s.coreLastError = [] { return std::optional<QString>(QStringLiteral("core said no")); };
        s.presentPendingCleanupFailure = [this](const QString& text) { order << QStringLiteral("present cleanup: ") + text; };
        s.setEntryPoolTunnelActive = [this](bool active) {
            order << QStringLiteral("entry pool active ") + (active ? QStringLiteral("true") : QStringLiteral("false"));
        };
        s.initTray = note("tray");
        s.scheduleUpdateChecks = note("update checks");
        s.listenToWindow = note("window listener");
        s.preventWindowClose = note("close prevention");
        s.subscribeShellActions = note("shell actions");
        s.settingsInit = [this] {
            order << QStringLiteral("settings init");
            return settingsReady.future();
        };
        s.runtimeInfoLoaded = [] { return Future<void>::ready(); };
        s.probeTunRuleGate = ready("tun rule probe");
        s.reloadRouteMode = note("route mode");
        s.startRoutingRules = note("routing rules");
        s.refreshRuleSubscriptions = ready("rule subscriptions");
        s.rebuild = [this] { ++rebuilds; };
        s.loadNodes = [this](bool force, QString forTenant) {
            order << QStringLiteral("load nodes ") + (force ? QStringLiteral("forced ") : QString()) + forTenant;
            if (!loadedNodes)
                loadedNodes = nodesAfterLoad;
            return Future<RootShellStartup::NodeLoadOutcome>::ready(RootShellStartup::NodeLoadOutcome { !loadedNodes });
        };
        s.nodeListEmpty = [this] { return !loadedNodes; };
        s.reloadAccountData = ready("account data");
        s.preloadInvite = [this] {
            order << QStringLiteral("preload invite");
            return Future<void>::failed(std::make_exception_ptr(std::runtime_error("invite down")));
        };
        s.preloadNotices = ready("preload notices");
        s.preloadDevices = ready("preload devices");
        s.runStartupEgressRecovery = [this] {
            order << QStringLiteral("egress recovery");
            return Future<bool>::ready(egressResolved);
        };
        s.startEntitlementWatch = [this] {
            order << QStringLiteral("entitlement watch");
            return Future<bool>::ready(ticketAllowed);
        };
        s.restorePendingTunReconnect = ready("pending tun reconnect");
        s.restartEntitlementWatch = note("restart entitlement watch");
        s.resetEntitlementWatch = note("reset entitlement watch");
        s.advanceAccountLoadGeneration = note("account load generation");
        s.clearEntitlementRefreshState = note("clear refresh state");
        s.resetRoutingRules = note("reset routing rules");
        s.resetRuleSubscriptions = note("reset rule subscriptions");
        s.observeLifecycle = note("lifecycle observer");
        s.subscribeConnectivity = note("connectivity stream");
        s.lifecycleResumedOrUnknown = [] { return true; };
        s.entryPoolResumed = note("entry pool resumed");
        s.entryPoolNetworkChanged = note("entry pool network changed");
        s.updateTrayLabels = note("tray labels");
    }

    // The recovery and the settings a test left pending end while the startup still exists, so
    // its tasks run out instead of staying suspended.
    ~RootShellStartupTest() override
    {
        recovery.complete();
        settingsReady.complete();
        startup.reset();
    }

    void build() { startup = std::make_unique<RootShellStartup>(steps); }

    // The names in order from the first one given.
    QStringList from(const QString& first) const { return order.mid(order.indexOf(first)); }

    RootShellStartup::Steps steps;
    std::unique_ptr<RootShellStartup> startup;
    QStringList order, logs, console;
    QString tenant = QStringLiteral("AIRPORT_A");
    int session = 1;
    bool cleanupPending = false;
    bool nodesAfterLoad = true;
    bool loadedNodes = false;
    bool egressResolved = true;
    bool ticketAllowed = true;
    int rebuilds = 0;
    Completer<void> recovery;
    Completer<void> settingsReady;
};

TEST_F(RootShellStartupTest, StartSubscribesThenStartsTheTasksInOrder)
{
    build();
    startup->start();
    EXPECT_EQ(order,
        (QStringList { QStringLiteral("teardown generation"), QStringLiteral("runtime info"), QStringLiteral("config stream"),
            QStringLiteral("running stream"), QStringLiteral("recovery stream"), QStringLiteral("tun rule gate"),
            QStringLiteral("cleanup stream"), QStringLiteral("node subscription stream"), QStringLiteral("network recovery"),
            QStringLiteral("tray"), QStringLiteral("settings init"), QStringLiteral("update checks"), QStringLiteral("window listener"),
            QStringLiteral("close prevention"), QStringLiteral("shell actions"), QStringLiteral("lifecycle observer"),
            QStringLiteral("connectivity stream") }));
    EXPECT_EQ(startup->tenantId(), QStringLiteral("AIRPORT_A"));
    EXPECT_FALSE(startup->lifecycleReady());
}

TEST_F(RootShellStartupTest, TheInitialDataFollowsTheRoutingBootstrapAndEndsWithTheWatchAndThePendingReconnect)
{
    build();
    startup->start();
    order.clear();
    settingsReady.complete();
    EXPECT_EQ(order,
        (QStringList { QStringLiteral("tun rule probe"), QStringLiteral("route mode"), QStringLiteral("routing rules"),
            QStringLiteral("rule subscriptions"), QStringLiteral("load nodes AIRPORT_A"), QStringLiteral("account data"),
            QStringLiteral("preload invite"), QStringLiteral("preload notices"), QStringLiteral("preload devices"),
            QStringLiteral("egress recovery"), QStringLiteral("entitlement watch"), QStringLiteral("pending tun reconnect") }));
    EXPECT_EQ(console,
        (QStringList { QStringLiteral("[RootShellNew] Preload invite info failed: invite down"),
            QStringLiteral("[RootShellNew] Other page data preloaded") }));
    EXPECT_GE(rebuilds, 1);
}

TEST_F(RootShellStartupTest, AnUnresolvedEgressRecoveryStartsNeitherTheWatchNorThePendingReconnect)
{
    egressResolved = false;
    build();
    startup->start();
    settingsReady.complete();
    EXPECT_FALSE(order.contains(QStringLiteral("entitlement watch")));
    EXPECT_FALSE(order.contains(QStringLiteral("pending tun reconnect")));
    EXPECT_TRUE(
        logs.contains(QStringLiteral("[RootShell] Pending reconnect skipped: transactional egress startup recovery is unresolved")));
}

TEST_F(RootShellStartupTest, ARefusedTicketSkipsThePendingReconnect)
{
    ticketAllowed = false;
    build();
    startup->start();
    settingsReady.complete();
    EXPECT_TRUE(order.contains(QStringLiteral("entitlement watch")));
    EXPECT_FALSE(order.contains(QStringLiteral("pending tun reconnect")));
}

TEST_F(RootShellStartupTest, AnEmptyFirstNodeListIsRetriedOnce750MillisecondsLater)
{
    nodesAfterLoad = false;
    build();
    startup->start();
    settingsReady.complete();
    EXPECT_EQ(order.filter(QStringLiteral("load nodes")), QStringList { QStringLiteral("load nodes AIRPORT_A") });
    advance(749ms);
    EXPECT_EQ(order.filter(QStringLiteral("load nodes")).size(), 1);
    advance(1ms);
    EXPECT_EQ(order.filter(QStringLiteral("load nodes")),
        (QStringList { QStringLiteral("load nodes AIRPORT_A"), QStringLiteral("load nodes forced AIRPORT_A") }));
    EXPECT_TRUE(
        logs.contains(QStringLiteral("[RootShell] Initial node recovery remained empty; leaving the explicit refresh action available")));
    advance(10s);
    EXPECT_EQ(order.filter(QStringLiteral("load nodes")).size(), 2);
    // The egress recovery runs after the retry all the same.
    EXPECT_TRUE(from(QStringLiteral("load nodes forced AIRPORT_A")).contains(QStringLiteral("egress recovery")));
}

TEST_F(RootShellStartupTest, ATenantSwitchOrANewSessionDuringTheWaitCancelsTheRetry)
{
    for (int variant = 0; variant < 2; ++variant) {
        order.clear();
        nodesAfterLoad = false;
        loadedNodes = false;
        tenant = QStringLiteral("AIRPORT_A");
        session = 1;
        settingsReady = Completer<void>();
        build();
        startup->start();
        settingsReady.complete();
        advance(300ms);
        if (variant == 0)
            tenant = QStringLiteral("AIRPORT_B");
        else
            session = 2;
        advance(1s);
        EXPECT_EQ(order.filter(QStringLiteral("load nodes")).size(), 1) << variant;
    }
}

TEST_F(RootShellStartupTest, TheTenantResetRunsInOrder)
{
    build();
    startup->resetForAirportSwitch();
    EXPECT_EQ(order,
        (QStringList { QStringLiteral("teardown generation"), QStringLiteral("reset entitlement watch"),
            QStringLiteral("account load generation"), QStringLiteral("clear refresh state") }));
    EXPECT_EQ(startup->scopeCounter(), 1);
}

TEST_F(RootShellStartupTest, AnotherTenantResetsTheShellAndTheRoutingTheSameOneOnlyRebuilds)
{
    build();
    startup->start();
    order.clear();
    rebuilds = 0;
    startup->onServiceConfigApplied(QStringLiteral("AIRPORT_A"));
    EXPECT_TRUE(order.isEmpty());
    EXPECT_EQ(rebuilds, 1);
    advance(0ms);
    EXPECT_EQ(order, QStringList { QStringLiteral("tray labels") });
    order.clear();
    startup->onServiceConfigApplied(QStringLiteral("AIRPORT_B"));
    EXPECT_EQ(order,
        (QStringList { QStringLiteral("teardown generation"), QStringLiteral("reset entitlement watch"),
            QStringLiteral("account load generation"), QStringLiteral("clear refresh state"), QStringLiteral("restart entitlement watch"),
            QStringLiteral("reset routing rules"), QStringLiteral("reset rule subscriptions"), QStringLiteral("rule subscriptions") }));
    EXPECT_EQ(startup->tenantId(), QStringLiteral("AIRPORT_B"));
}

TEST_F(RootShellStartupTest, TheInitialCheckMarksTheLifecycleReadyAndReportsTheFirstResumeOnce)
{
    build();
    startup->start();
    EXPECT_FALSE(order.contains(QStringLiteral("entry pool resumed")));
    order.clear();
    recovery.complete();
    EXPECT_EQ(order, (QStringList { QStringLiteral("sync tunnel"), QStringLiteral("entry pool resumed") }));
    EXPECT_TRUE(startup->lifecycleReady());
    EXPECT_TRUE(startup->resumeHandled());
    order.clear();
    startup->onResumed();
    EXPECT_EQ(order, QStringList { QStringLiteral("entry pool resumed") });
}

TEST_F(RootShellStartupTest, AFailedRecoveryWithACleanupPendingPresentsItAndMarksTheTunnelActive)
{
    cleanupPending = true;
    build();
    startup->start();
    order.clear();
    recovery.fail(std::make_exception_ptr(std::runtime_error("sweep failed")));
    EXPECT_EQ(order,
        (QStringList { QStringLiteral("present cleanup: core said no"), QStringLiteral("entry pool active true"),
            QStringLiteral("entry pool resumed") }));
    ASSERT_FALSE(logs.isEmpty());
    EXPECT_TRUE(logs[0].startsWith(QStringLiteral("[RootShell] Desktop network recovery failed: "))) << qPrintable(logs[0]);
}

TEST_F(RootShellStartupTest, NothingRunsOnceTheShellIsGone)
{
    build();
    startup->start();
    startup.reset();
    order.clear();
    recovery.complete();
    settingsReady.complete();
    advance(5s);
    EXPECT_TRUE(order.isEmpty()) << qPrintable(order.join(u','));
}

} // namespace
