#include "app/routing/rules/route_mode_controller.h"
#include "app/routing/rules/tun_rule_routing_gate.h"
#include "app/storage/settings_service.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace std::chrono_literals;

class RouteModeTest : public VirtualTimeTest {
protected:
    RouteModeTest()
        : store(std::make_shared<FakePreferencesStore>())
        , settings(fakePreferencesSource(store))
    {
    }
    void loadWith(const char* stored)
    {
        if (stored)
            store->seed(QStringLiteral("settings_route_mode"), QString::fromLatin1(stored));
        ASSERT_TRUE(settings.load().isReady());
    }

    std::shared_ptr<FakePreferencesStore> store;
    SettingsService settings;
    bool unsupported = false;
    RouteModeController controller { settings, [this] { return unsupported; } };
};

TEST_F(RouteModeTest, StoredGlobalAlwaysLoadsAsGlobal)
{
    loadWith("global");
    unsupported = true;
    controller.load();
    EXPECT_EQ(controller.mode(), RouteMode::global);
    unsupported = false;
    controller.load();
    EXPECT_EQ(controller.mode(), RouteMode::global);
}

TEST_F(RouteModeTest, RuleShowsAsGlobalWhileTunCannotRouteByRulesAndStaysStored)
{
    loadWith("rule");
    controller.load();
    EXPECT_EQ(controller.mode(), RouteMode::rule);
    unsupported = true;
    controller.load();
    EXPECT_EQ(controller.mode(), RouteMode::global);
    EXPECT_EQ(settings.routeMode(), QStringLiteral("rule"));
}

TEST_F(RouteModeTest, SelectingRuleWhileUnsupportedShowsGlobalAndStoresRule)
{
    loadWith("global");
    unsupported = true;
    const Future<bool> stored = controller.select(RouteMode::rule);
    EXPECT_EQ(controller.mode(), RouteMode::global);
    ASSERT_TRUE(stored.isReady());
    EXPECT_EQ(store->persisted(QStringLiteral("settings_route_mode")), PreferenceValue(QStringLiteral("rule")));
    unsupported = false;
    controller.load();
    EXPECT_EQ(controller.mode(), RouteMode::rule);
}

TEST_F(RouteModeTest, NothingStoredLoadsAsRule)
{
    loadWith(nullptr);
    controller.load();
    EXPECT_EQ(controller.mode(), RouteMode::rule);
}

// A core service whose connected stream the gate watches.
class ConnectedStream : public QObject {
    Q_OBJECT
signals:
    void connectedChanged(bool connected);
};

class TunGateTest : public VirtualTimeTest {
protected:
    Future<bool> probe()
    {
        ++probes;
        Completer<bool> c;
        pending.push_back(c);
        return c.future();
    }
    void answer(bool value)
    {
        ASSERT_FALSE(pending.empty());
        Completer<bool> c = pending.front();
        pending.pop_front();
        c.complete(value);
    }

    int probes = 0;
    std::deque<Completer<bool>> pending;
    QList<bool> changes;
    TunRuleRoutingGate gate { [this] { return probe(); }, [this](bool v) { changes.append(v); }, clock() };
};

TEST_F(TunGateTest, OneProbeAtATimeAndCallersShareIt)
{
    const Future<bool> a = gate.probeNow();
    const Future<bool> b = gate.probeNow();
    EXPECT_EQ(probes, 1);
    answer(true);
    ASSERT_TRUE(a.isReady() && b.isReady());
    EXPECT_TRUE(a.result());
    EXPECT_TRUE(b.result());
    EXPECT_TRUE(gate.supported());
    EXPECT_EQ(changes, QList<bool> { true });
}

TEST_F(TunGateTest, StaleRefreshesStartAtMostOneProbePerFifteenSeconds)
{
    gate.refreshIfStale();
    EXPECT_EQ(probes, 1);
    answer(false);
    advance(1s);
    gate.refreshIfStale();
    EXPECT_EQ(probes, 1);
    advance(14s);
    gate.refreshIfStale();
    EXPECT_EQ(probes, 2) << "15 s after the last probe ended";
    gate.refreshIfStale();
    EXPECT_EQ(probes, 2) << "never stacked on a running probe";
    answer(false);
    advance(16s);
    gate.refreshIfStale();
    EXPECT_EQ(probes, 3);
    answer(false);
    EXPECT_TRUE(changes.isEmpty());
}

TEST_F(TunGateTest, AFailedProbeKeepsTheLastAnswer)
{
    AppLogCapture log;
    gate.probeNow();
    answer(true);
    gate.probeNow();
    Completer<bool> c = pending.front();
    pending.pop_front();
    c.failWith(std::runtime_error("core gone"));
    EXPECT_TRUE(gate.supported());
    EXPECT_EQ(changes, QList<bool> { true });
    EXPECT_EQ(log.messages(),
        (QStringList { QStringLiteral("[TunRuleRouting] kernel capability changed: tun_rule_routing_supported=true"),
            QStringLiteral("[TunRuleRouting] capability probe failed: core gone") }));
}

TEST_F(TunGateTest, EveryConnectAndDisconnectProbesOnce)
{
    ConnectedStream core;
    gate.watch(&core, &ConnectedStream::connectedChanged);
    emit core.connectedChanged(true);
    EXPECT_EQ(probes, 1);
    answer(true);
    emit core.connectedChanged(false);
    EXPECT_EQ(probes, 2);
    answer(false);
    EXPECT_EQ(changes, (QList<bool> { true, false }));
}

} // namespace

#include "route_mode_test.moc"
