#include "app/runtime/timeout.h"
#include "app/system_net/tun/desktop_tun.h"
#include "app/system_net/tun/tun_bypass_filters.h"
#include "app/system_net/tun/tun_in_place_switch.h"
#include "app/system_net/tun/tun_latency_bypass.h"
#include "app/system_net/tun/tun_runtime_guards.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/drive.h"
#include "tests/support/fake_tun_bypass_sources.h"
#include "tests/support/fake_tun_core_bindings.h"
#include "tests/support/fake_tun_session_host.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

using namespace TunBypassFilters;

namespace {

using ControlPlane = TunBypassSources::ControlPlane;

ServerNode trojanNode(const QString& server, const Json& extraOptions = Json::object())
{
    Json options = Json { { "password", "pw" }, { "sni", "s.example" } };
    for (auto it = extraOptions.begin(); it != extraOptions.end(); ++it)
        options[it.key()] = it.value();
    ServerNodeExtras extras;
    extras.uuid = QStringLiteral("pw");
    return ServerNode(server, QStringLiteral("T"), 443, QStringLiteral("trojan"), options, extras);
}

Json capabilitiesForSwap()
{
    return Json { { "rule_preserving_outbound_swap",
        { { "schema_version", 1 }, { "preserves_routing", true }, { "preserves_existing_flows", true },
            { "connection_session_id", true } } } };
}

class TunTest : public VirtualTimeTest {
protected:
    TunTest()
    {
        sources.clientAnswers.insert(QStringLiteral("t.example"), { QStringLiteral("203.0.113.10") });
        sources.middlewareUrl = QStringLiteral("https://mw.example/api");
        sources.systemAnswers.insert(QStringLiteral("mw.example"), { QStringLiteral("198.51.100.1") });
        host.current = trojanNode(QStringLiteral("203.0.113.10"));
        host.capabilities = capabilitiesForSwap();
    }

    template <typename T> T run(QCoro::Task<T> task)
    {
        return drive(clock(), std::move(task), std::chrono::minutes(2), std::chrono::milliseconds(1));
    }

    // A running session over the given bypass list, as a successful start leaves it.
    void startedWith(const QStringList& bypass)
    {
        state.tunActive = true;
        state.tunLifecycleGeneration = host.lifecycle;
        AddressSet set;
        addAddresses(set, bypass);
        state.appliedBypass = std::make_shared<const AddressSet>(set);
        state.nodeBypass = AddressSet { QStringLiteral("203.0.113.10") };
        state.controlPlaneBypass = AddressSet();
    }

    TunSessionState state;
    FakeTunSessionHost host;
    FakeTunCoreBindings bindings;
    FakeTunBypassSources sources;
    TunBypassAddresses addresses { state, host, sources };
    TunBypassUpkeep upkeep { state, host, bindings, addresses };
    DesktopTun tun { state, host, bindings, sources, addresses, upkeep };
    TunInPlaceSwitch inPlace { state, host, bindings, addresses };
    TunLatencyBypass latency { state, host, upkeep };
};

} // namespace

TEST(TunBypassFilters, TheListTheCoreGets)
{
    EXPECT_EQ(filterBypassIps({ QStringLiteral(" 203.0.113.7 "), QStringLiteral("198.18.0.5"), QStringLiteral("10.1.2.3"),
                                  QStringLiteral("2001:db8::1"), QStringLiteral("192.0.2.0/24"), QStringLiteral("not-an-address"),
                                  QStringLiteral("203.0.113.7") },
                  QStringLiteral("test")),
        QStringList { QStringLiteral("203.0.113.7") });
    EXPECT_EQ(partitionBypassEntries(
                  { QStringLiteral("192.0.2.0/24"), QStringLiteral("[::1]"), QStringLiteral("x"), QStringLiteral("198.19.1.1") },
                  QStringLiteral("test")),
        (QStringList { QStringLiteral("192.0.2.0/24"), QStringLiteral("[::1]") }));

    struct Covered {
        const char* text;
        bool covered;
    };
    for (const Covered c : { Covered { "172.32.0.1", false }, Covered { "172.16.0.0/12", true }, Covered { "10.0.0.0/8", true },
             Covered { "10.0.0.0/7", false }, Covered { "100.64.0.0/10", true }, Covered { "100.128.0.1", false },
             Covered { "169.254.9.9", true }, Covered { "192.168.1.0/33", false }, Covered { "10.1.1.1/x", false } })
        EXPECT_EQ(isCoveredByPrivateBypass(QString::fromLatin1(c.text)), c.covered) << c.text;

    EXPECT_TRUE(isIpOrCidr(QStringLiteral("[::1]")));
    EXPECT_TRUE(isIpOrCidr(QStringLiteral("2001:db8::/32")));
    EXPECT_FALSE(isIpOrCidr(QStringLiteral("1.2.3.4/33")));
    EXPECT_FALSE(isIpOrCidr(QStringLiteral("1.2.3.4/24/1")));
    EXPECT_FALSE(isIpOrCidr(QStringLiteral("1.2.3")));
    EXPECT_TRUE(isFakeIpAddress(QStringLiteral("198.19.255.255")));
    EXPECT_FALSE(isFakeIpAddress(QStringLiteral("198.20.0.1")));
    EXPECT_EQ(hostOfEndpoint(QStringLiteral("https://api.example:8443/v3")), QStringLiteral("api.example"));
    EXPECT_EQ(hostOfEndpoint(QStringLiteral("api.example/v3")), QStringLiteral("api.example"));
}

TEST_F(TunTest, DnsServersContributeTheirAddressesOnce)
{
    sources.customDns = { QStringLiteral("9.9.9.9:53"), QStringLiteral("tls://9.9.9.9"), QStringLiteral("dns.example") };
    sources.airportDns = { QStringLiteral("https://9.9.9.9/dns-query"), QStringLiteral("198.18.0.53"), QStringLiteral("[2620:fe::fe]:53") };
    const QStringList dns = addresses.dnsBypassIps();
    ASSERT_EQ(dns.size(), 12);
    EXPECT_EQ(dns.mid(0, 10), TunBypassAddresses::builtInDnsResolvers());
    EXPECT_EQ(dns.at(10), QStringLiteral("9.9.9.9"));
    EXPECT_EQ(dns.at(11), QStringLiteral("2620:fe::fe"));
}

TEST_F(TunTest, TheSyncStartRecordsTheSessionAndReconcilesAfterTwoSeconds)
{
    const ServerNode node = trojanNode(QStringLiteral("t.example"));
    EXPECT_TRUE(run(tun.startDesktopTun(node, 4, { QStringLiteral("203.0.113.99"), QStringLiteral("10.0.0.1") }, {})));
    ASSERT_EQ(bindings.syncStarts.size(), 1);
    EXPECT_EQ(bindings.syncStarts.first().mid(0, 3),
        (QStringList { QStringLiteral("203.0.113.10"), QStringLiteral("203.0.113.99"), QStringLiteral("198.51.100.1") }));
    EXPECT_EQ(bindings.syncStarts.first().mid(3), TunBypassAddresses::builtInDnsResolvers());
    EXPECT_TRUE(state.tunActive);
    EXPECT_EQ(state.tunSessionGeneration, 1);
    EXPECT_EQ(state.tunLifecycleGeneration, 4);
    EXPECT_EQ(
        *state.nodeBypass, (QStringList { QStringLiteral("203.0.113.10"), QStringLiteral("203.0.113.99"), QStringLiteral("10.0.0.1") }));
    EXPECT_EQ(sources.listenerCount(), 3);

    // The full control plane finds one more address; the reconcile 2 s later applies it live.
    host.lifecycle = 4;
    sources.origins = { QStringLiteral("https://backend.example") };
    sources.dohAnswers.insert(QStringLiteral("backend.example"), { QStringLiteral("192.0.2.77") });
    advance(std::chrono::milliseconds(1999));
    EXPECT_TRUE(bindings.bypassUpdates.isEmpty());
    advance(std::chrono::milliseconds(1));
    ASSERT_EQ(bindings.bypassUpdates.size(), 1);
    EXPECT_TRUE(bindings.bypassUpdates.first().contains(QStringLiteral("192.0.2.77")));
    EXPECT_TRUE(state.appliedBypass->contains(QStringLiteral("192.0.2.77")));
    EXPECT_EQ(host.lockAcquisitions, 1);
    EXPECT_EQ(host.lockReleases, 1);
}

TEST_F(TunTest, StartFailures)
{
    const ServerNode node = trojanNode(QStringLiteral("203.0.113.10"));
    bindings.desktopTun = false;
    EXPECT_FALSE(run(tun.startDesktopTun(node, 1, {}, {})));
    EXPECT_EQ(host.error, QStringLiteral("Desktop TUN is not available in this app version. Update the app and try again."));

    bindings.desktopTun = true;
    bindings.syncStartAnswer = Future<int>::ready(-3);
    bindings.lastErrorText = QStringLiteral("wintun: access denied");
    EXPECT_FALSE(run(tun.startDesktopTun(node, 1, {}, {})));
    EXPECT_EQ(host.error, QStringLiteral("Failed to start desktop TUN mode: wintun: access denied"));
    EXPECT_FALSE(run(tun.startDesktopTun(node, 1, {}, {})));
    EXPECT_EQ(host.error, QStringLiteral("Failed to start desktop TUN mode (code: -3)"));
    EXPECT_FALSE(state.tunActive);
    EXPECT_EQ(state.tunSessionGeneration, 0);

    // A blocking start that never returns: 30 s, then the time-out text and a report.
    bindings.syncStartAnswer = Future<int>();
    Future<bool> started = toFuture(tun.startDesktopTun(node, 1, {}, {}));
    advance(std::chrono::milliseconds(29999));
    EXPECT_FALSE(started.isReady());
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(started.isReady());
    EXPECT_FALSE(started.result());
    EXPECT_TRUE(host.error->startsWith(QStringLiteral("TUN startup timed out after 30s.")));
    ASSERT_EQ(host.coreFailures.size(), 1);
    EXPECT_EQ(host.coreFailures.first(),
        QStringLiteral(
            "native_tun_start_timeout: startNativeTun did not return within 30s for trojan://203.0.113.10:443 (bypass=12 IPs, sync path)"));
}

TEST_F(TunTest, TheAsyncPathWithItsPreflight)
{
    const ServerNode node = trojanNode(QStringLiteral("203.0.113.10"));
    bindings.asyncStart = true;
    bindings.probe = Json { { "can_start", false }, { "errors", Json::array({ "wintun missing", 5 }) } };
    EXPECT_FALSE(run(tun.startDesktopTun(node, 1, {}, {})));
    EXPECT_EQ(host.error, QStringLiteral("TUN pre-flight failed: wintun missing; 5"));
    EXPECT_EQ(host.coreFailures.last(),
        QStringLiteral("native_tun_probe_blocked: probe denied start for trojan://203.0.113.10:443: wintun missing; 5"));
    EXPECT_TRUE(bindings.asyncStarts.isEmpty());

    bindings.probe = Json { { "can_start", false }, { "errors", "not a list" } };
    EXPECT_FALSE(run(tun.startDesktopTun(node, 1, {}, {})));
    EXPECT_EQ(host.error, QStringLiteral("TUN pre-flight failed (probe reported can_start=false with no errors)"));

    // can_start missing or null does not block.
    for (const Json& probe : { Json::object(), Json { { "can_start", nullptr } } }) {
        bindings.probe = probe;
        bindings.statuses = { 0, 0, 1 };
        EXPECT_TRUE(run(tun.startDesktopTun(node, 1, {}, {})));
    }
    EXPECT_EQ(bindings.forgotten, (QList<qint64> { 7, 7 }));

    bindings.asyncTask = 0;
    EXPECT_FALSE(run(tun.startDesktopTun(node, 1, {}, {})));
    EXPECT_EQ(host.error, QStringLiteral("TUN async start refused (task_id=0; check bypass JSON or core version)"));
    EXPECT_EQ(bindings.forgotten.size(), 2);

    bindings.asyncTask = 9;
    bindings.statuses = { -2 };
    EXPECT_FALSE(run(tun.startDesktopTun(node, 1, {}, {})));
    EXPECT_EQ(host.error, QStringLiteral("TUN async start failed: invalid task_id (forgotten or never accepted)"));
    bindings.statuses = { 0, -1 };
    bindings.lastErrorText = QStringLiteral("adapter busy");
    EXPECT_FALSE(run(tun.startDesktopTun(node, 1, {}, {})));
    EXPECT_EQ(host.error, QStringLiteral("TUN async start failed: adapter busy"));
    bindings.statuses = { 5 };
    EXPECT_FALSE(run(tun.startDesktopTun(node, 1, {}, {})));
    EXPECT_EQ(host.error, QStringLiteral("TUN async start failed (status=5)"));
    EXPECT_EQ(bindings.forgotten, (QList<qint64> { 7, 7, 9, 9, 9 }));
}

TEST_F(TunTest, AStartThatStaysPendingIsPolledWithGrowingPausesForThirtySeconds)
{
    bindings.asyncStart = true;
    bindings.statusAfterScript = 0;
    Future<bool> started = toFuture(tun.startDesktopTun(trojanNode(QStringLiteral("203.0.113.10")), 1, {}, {}));
    const Duration first = bindings.statusTimes.value(0);
    advance(std::chrono::seconds(30));
    ASSERT_TRUE(started.isReady());
    EXPECT_FALSE(started.result());
    QList<qint64> offsets;
    for (qsizetype i = 0; i < 7; ++i)
        offsets << (bindings.statusTimes.at(i) - first).count();
    EXPECT_EQ(offsets, (QList<qint64> { 0, 20, 60, 140, 300, 500, 700 }));
    EXPECT_EQ(host.error, QStringLiteral("TUN startup polling timed out after 30s (async path; cleanup requested)"));
    EXPECT_EQ(bindings.forgotten, QList<qint64> { 7 });
    EXPECT_EQ(host.coreFailures.last(),
        QStringLiteral("native_tun_start_timeout: async TUN status never reached terminal within 30s for trojan://203.0.113.10:443"));
}

TEST_F(TunTest, APreparedControlPlaneIsReusedForFiveSecondsUnderItsFingerprint)
{
    const ServerNode node = trojanNode(QStringLiteral("203.0.113.10"));
    sources.systemAnswers.clear();
    PreparedControlPlaneBypass prepared { clock().monotonicNow(), { QStringLiteral("198.51.100.200") }, QStringLiteral("fp-1") };
    advance(std::chrono::seconds(5));
    EXPECT_TRUE(run(tun.startDesktopTun(node, 1, {}, prepared)));
    EXPECT_TRUE(bindings.syncStarts.last().contains(QStringLiteral("198.51.100.200")));

    advance(std::chrono::milliseconds(1));
    sources.systemAnswers.insert(QStringLiteral("mw.example"), { QStringLiteral("198.51.100.9") });
    EXPECT_TRUE(run(tun.startDesktopTun(node, 1, {}, prepared)));
    EXPECT_FALSE(bindings.syncStarts.last().contains(QStringLiteral("198.51.100.200")));
    EXPECT_TRUE(bindings.syncStarts.last().contains(QStringLiteral("198.51.100.9")));

    prepared.startedAt = clock().monotonicNow();
    prepared.fingerprint = QStringLiteral("fp-old");
    EXPECT_TRUE(run(tun.startDesktopTun(node, 1, {}, prepared)));
    EXPECT_FALSE(bindings.syncStarts.last().contains(QStringLiteral("198.51.100.200")));
}

TEST_F(TunTest, AListenerThatCannotBeInstalledLeavesTheOthers)
{
    sources.failingListeners.insert(static_cast<int>(ControlPlane::apiDomain));
    tun.attachControlPlaneListeners();
    EXPECT_EQ(sources.listenerCount(), 2);
    EXPECT_FALSE(state.apiDomainListener);
    tun.resetTunBypassState();
    EXPECT_EQ(sources.listenerCount(), 0);
}

TEST_F(TunTest, ChangesAreDebouncedIntoOneReconcile)
{
    startedWith({ QStringLiteral("203.0.113.10") });
    tun.attachControlPlaneListeners();
    sources.change(ControlPlane::middleware);
    advance(std::chrono::seconds(10));
    sources.change(ControlPlane::apiDomain);
    advance(std::chrono::seconds(10));
    sources.change(ControlPlane::apiTransport);
    advance(std::chrono::milliseconds(29999));
    EXPECT_TRUE(bindings.bypassUpdates.isEmpty());
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(bindings.bypassUpdates.size(), 1);
    advance(std::chrono::minutes(5));
    EXPECT_EQ(bindings.bypassUpdates.size(), 1);
}

TEST_F(TunTest, FailedLiveUpdatesRetryWithGrowingDelays)
{
    startedWith({ QStringLiteral("203.0.113.10") });
    bindings.updateCode = -2;
    run(upkeep.reconcileTunBypass(QStringLiteral("test")));
    ASSERT_EQ(bindings.bypassUpdates.size(), 1);
    QList<qint64> delays;
    Duration last = clock().monotonicNow();
    for (int i = 0; i < 6; ++i) {
        const qsizetype before = bindings.bypassUpdates.size();
        while (bindings.bypassUpdates.size() == before)
            advance(std::chrono::seconds(1));
        delays << std::chrono::duration_cast<std::chrono::seconds>(clock().monotonicNow() - last).count();
        last = clock().monotonicNow();
    }
    EXPECT_EQ(delays, (QList<qint64> { 30, 60, 120, 240, 300, 300 }));
    // The core keeps its list; so does the session.
    EXPECT_EQ(*state.appliedBypass, QStringList { QStringLiteral("203.0.113.10") });
    bindings.updateCode = 0;
    advance(std::chrono::seconds(300));
    EXPECT_EQ(state.bypassRetryCount, 0);
    EXPECT_TRUE(state.appliedBypass->contains(QStringLiteral("1.1.1.1")));
}

TEST_F(TunTest, AReconcileOvertakenByAReconnectTouchesNothing)
{
    startedWith({ QStringLiteral("203.0.113.10") });
    sources.hanging.insert(QStringLiteral("backend.example"));
    sources.origins = { QStringLiteral("https://backend.example") };
    Future<void> reconcile = toFuture(upkeep.reconcileTunBypass(QStringLiteral("test")));
    // Disconnect and reconnect while the control plane resolves.
    host.lifecycle = 2;
    startedWith({ QStringLiteral("203.0.113.50") });
    const auto replaced = state.appliedBypass;
    advance(std::chrono::seconds(5));
    ASSERT_TRUE(reconcile.isReady());
    EXPECT_TRUE(bindings.bypassUpdates.isEmpty());
    EXPECT_EQ(state.appliedBypass, replaced);
}

TEST_F(TunTest, TheLanesServersJoinTheBypassAndStayAsNodeAddresses)
{
    startedWith({ QStringLiteral("203.0.113.10") });
    // The split lane's server, a lane swap's pending server and a host name the core never takes.
    host.laneServer = QStringLiteral("203.0.113.20");
    host.laneBypass = { QStringLiteral("203.0.113.21"), QStringLiteral("lane.example") };
    run(upkeep.reconcileTunBypass(QStringLiteral("lane_swap"), true));
    ASSERT_EQ(bindings.bypassUpdates.size(), 1);
    EXPECT_TRUE(bindings.bypassUpdates.first().contains(QStringLiteral("203.0.113.20")));
    EXPECT_TRUE(bindings.bypassUpdates.first().contains(QStringLiteral("203.0.113.21")));
    EXPECT_FALSE(bindings.bypassUpdates.first().contains(QStringLiteral("lane.example")));
    EXPECT_EQ(host.lockAcquisitions, 0) << "the caller holds the connection lock";
    ASSERT_TRUE(state.nodeBypass);
    EXPECT_TRUE(state.nodeBypass->contains(QStringLiteral("203.0.113.21")));
    // Once swapped in, the lanes no longer name it; the session keeps it.
    host.laneBypass.clear();
    run(upkeep.reconcileTunBypass(QStringLiteral("test")));
    EXPECT_TRUE(state.appliedBypass->contains(QStringLiteral("203.0.113.21")));
}

TEST_F(TunTest, NodeAddressesStayAndAnIncompleteControlPlaneKeepsItsRoutes)
{
    startedWith({ QStringLiteral("203.0.113.10"), QStringLiteral("192.0.2.5") });
    state.nodeBypass = AddressSet { QStringLiteral("203.0.113.10"), QStringLiteral("203.0.113.11") };
    state.controlPlaneBypass = AddressSet { QStringLiteral("192.0.2.5") };
    sources.origins = { QStringLiteral("https://backend.example") };
    run(upkeep.reconcileTunBypass(QStringLiteral("test")));
    ASSERT_EQ(bindings.bypassUpdates.size(), 1);
    const QStringList applied = bindings.bypassUpdates.first();
    EXPECT_TRUE(applied.contains(QStringLiteral("203.0.113.11")));
    EXPECT_TRUE(applied.contains(QStringLiteral("192.0.2.5")));
    QStringList sorted = applied;
    sorted.sort();
    EXPECT_EQ(applied, sorted);
}

TEST_F(TunTest, InPlaceSwitchCommitsOnlyWhenEverythingHolds)
{
    startedWith({ QStringLiteral("203.0.113.10") });
    host.mode = TunnelMode::tun;
    sources.clientAnswers.insert(QStringLiteral("n2.example"), { QStringLiteral("203.0.113.20") });
    int watchdogStarts = 0;
    inPlace.setMemoryWatchdogStarter([&watchdogStarts](const ServerNode&) { ++watchdogStarts; });

    EXPECT_TRUE(run(inPlace.fastTunSwap(trojanNode(QStringLiteral("n2.example")), 1, QStringLiteral("session-2"))));
    EXPECT_EQ(bindings.bypassUpdates.size(), 1);
    EXPECT_TRUE(state.appliedBypass->contains(QStringLiteral("203.0.113.20")));
    EXPECT_EQ(state.tunSessionGeneration, 1);
    ASSERT_EQ(bindings.swaps.size(), 1);
    const Json request = *parseJson(bindings.swaps.first().toUtf8());
    EXPECT_EQ(request["t"], "p0");
    EXPECT_EQ(request["connection_session_id"], "session-2");
    EXPECT_EQ(host.current->server(), QStringLiteral("203.0.113.20"));
    EXPECT_EQ(host.sessionId, QStringLiteral("session-2"));
    EXPECT_EQ(host.livenessResets, 1);
    EXPECT_EQ(watchdogStarts, 1);
    EXPECT_EQ(host.capabilityReads, QList<bool> { false });

    // A target already bypassed needs no live update and no generation step.
    EXPECT_TRUE(run(inPlace.fastTunSwap(trojanNode(QStringLiteral("203.0.113.10")), 1, std::nullopt)));
    EXPECT_EQ(bindings.bypassUpdates.size(), 1);
    EXPECT_EQ(state.tunSessionGeneration, 1);
}

TEST_F(TunTest, InPlaceSwitchRefusals)
{
    startedWith({ QStringLiteral("203.0.113.10") });
    // No address for the target.
    EXPECT_FALSE(run(inPlace.fastTunSwap(trojanNode(QStringLiteral("nowhere.example")), 1, std::nullopt)));
    EXPECT_EQ(host.error, QStringLiteral("transactional_tun_target_unresolved"));

    // Entry-pool nodes, as target or current.
    EXPECT_FALSE(run(inPlace.fastTunSwap(
        trojanNode(QStringLiteral("203.0.113.30"), Json { { "entry_pool_origin_host", "pool.example" } }), 1, std::nullopt)));
    host.poolServes = { QStringLiteral("203.0.113.10") };
    EXPECT_FALSE(run(inPlace.fastTunSwap(trojanNode(QStringLiteral("203.0.113.30")), 1, std::nullopt)));
    host.poolServes.clear();

    // Without the rule-preserving swap capability.
    host.capabilities = Json { { "rule_preserving_outbound_swap", { { "schema_version", 2 } } } };
    EXPECT_FALSE(run(inPlace.fastTunSwap(trojanNode(QStringLiteral("203.0.113.30")), 1, std::nullopt)));
    host.capabilities = capabilitiesForSwap();

    // An unhealthy data plane.
    bindings.runtimeStatus = Json { { "tun_data_plane", { { "schema_version", 1 }, { "state", "inactive" } } } };
    EXPECT_FALSE(run(inPlace.fastTunSwap(trojanNode(QStringLiteral("203.0.113.30")), 1, std::nullopt)));
    bindings.runtimeStatus.reset();

    // A swap the core does not confirm is rolled back with the current session id.
    bindings.swapCodes = { 3 };
    EXPECT_FALSE(run(inPlace.fastTunSwap(trojanNode(QStringLiteral("203.0.113.30")), 1, QStringLiteral("session-9"))));
    ASSERT_EQ(bindings.swaps.size(), 2);
    EXPECT_EQ((*parseJson(bindings.swaps.at(1).toUtf8()))["connection_session_id"], "session-1");
    EXPECT_EQ(host.current->server(), QStringLiteral("203.0.113.10"));

    // A connection lifecycle that moved on since the connect began: no bypass change at all.
    const int updates = static_cast<int>(bindings.bypassUpdates.size());
    sources.clientAnswers.insert(QStringLiteral("late.example"), { QStringLiteral("203.0.113.40") });
    Future<bool> swap = toFuture(inPlace.fastTunSwap(trojanNode(QStringLiteral("late.example")), 0, std::nullopt));
    ASSERT_TRUE(driveUntilReady(clock(), swap));
    EXPECT_FALSE(swap.result());
    EXPECT_EQ(bindings.bypassUpdates.size(), updates);
}

TEST(TunDataPlane, Problems)
{
    const auto status = [](Json block) { return std::optional<Json>(Json { { "tun_data_plane", block } }); };
    EXPECT_EQ(tunDataPlaneProblem(std::nullopt), std::nullopt);
    EXPECT_EQ(tunDataPlaneProblem(status({ { "schema_version", 1 }, { "state", "inactive" } })),
        QStringLiteral("Core has no active TUN data plane"));
    EXPECT_EQ(tunDataPlaneProblem(status({ { "schema_version", 1 }, { "state", "failed" }, { "error", "  " } })),
        QStringLiteral("Core TUN data-plane task exited unexpectedly"));
    EXPECT_EQ(tunDataPlaneProblem(status({ { "schema_version", 1 }, { "state", "failed" }, { "error", "wintun gone" } })),
        QStringLiteral("wintun gone"));
    EXPECT_EQ(tunDataPlaneProblem(status({ { "schema_version", 2 }, { "state", "failed" } })), std::nullopt);
    EXPECT_EQ(tunDataPlaneProblem(status({ { "schema_version", 1 }, { "state", "running" } })), std::nullopt);
}

TEST_F(TunTest, TheMemoryGuardTripsOnTwoSamplesInARowAtTheHardLimit)
{
    startedWith({});
    std::deque<quint64> samples;
    TunRuntimeGuards guards(state, host, [&samples] {
        const quint64 next = samples.front();
        samples.pop_front();
        return next;
    });
    const quint64 gib = 1073741824ull;
    const ServerNode node = trojanNode(QStringLiteral("203.0.113.10"));

    // 3.2, 2.9, 3.2 GiB: the count starts again after the lower one.
    samples = { gib * 32 / 10, gib * 29 / 10, gib * 32 / 10 };
    guards.startMemoryWatchdog(node);
    advance(std::chrono::seconds(30));
    EXPECT_EQ(guards.overLimitCount(), 1);
    EXPECT_FALSE(guards.tripped());
    guards.stopMemoryWatchdog();

    // Exactly the hard limit counts; the second sample 15 s later trips.
    samples = { 3221225472ull, 3221225472ull + 1, gib };
    guards.startMemoryWatchdog(node);
    EXPECT_EQ(guards.overLimitCount(), 1);
    advance(std::chrono::seconds(15));
    EXPECT_TRUE(guards.tripped());
    EXPECT_EQ(host.disconnects, 1);
    EXPECT_EQ(host.error,
        QStringLiteral("TUN memory usage exceeded 3072.0MB; disconnected to protect the system from an out-of-memory condition."));
    ASSERT_EQ(host.crashes.size(), 1);
    EXPECT_TRUE(host.crashes.first().startsWith(QStringLiteral("tun_memory_hard_limit: TUN memory usage exceeded")));
    QStringList keys;
    for (auto it = host.lastCrashExtra.begin(); it != host.lastCrashExtra.end(); ++it)
        keys << toQString(it.key());
    EXPECT_EQ(keys,
        (QStringList { QStringLiteral("rss_bytes"), QStringLiteral("rss_mb"), QStringLiteral("hard_limit_bytes"),
            QStringLiteral("platform"), QStringLiteral("route_mode"), QStringLiteral("tunnel_mode"), QStringLiteral("protocol") }));
    EXPECT_EQ(host.lastCrashExtra["hard_limit_bytes"], 3221225472ull);
    EXPECT_EQ(host.lastCrashExtra["rss_mb"], "3072.0");
    EXPECT_EQ(host.lastCrashExtra["tunnel_mode"], "tun");
    EXPECT_EQ(host.lastCrashExtra["protocol"], "trojan");

    // Tripped: further samples do nothing; outside TUN nothing is sampled at all.
    advance(std::chrono::seconds(15));
    EXPECT_EQ(samples.size(), 1u);
    host.running = true;
    host.mode = TunnelMode::systemProxy;
    guards.startMemoryWatchdog(node);
    advance(std::chrono::seconds(45));
    EXPECT_EQ(samples.size(), 1u);
}

TEST_F(TunTest, ALatencyBatchLetsItsAddressesPastTheTunnelForOneStep)
{
    AppLogCapture log;
    startedWith({ QStringLiteral("203.0.113.10") });
    state.latencyBypassExtras = AddressSet { QStringLiteral("198.51.100.9") }; // another batch's
    std::optional<AddressSet> during;
    QStringList sentDuring;
    const Future<void> step = latency.extendBypassForLatencyBatch(
        { QStringLiteral("203.0.113.10"), QStringLiteral("203.0.113.77"), QStringLiteral("10.1.2.3"), QStringLiteral("198.18.0.5") }, [&] {
            during = state.latencyBypassExtras;
            sentDuring = bindings.bypassUpdates.isEmpty() ? QStringList() : bindings.bypassUpdates.last();
            return Future<void>::failed(std::make_exception_ptr(TimeoutError()));
        });
    ASSERT_TRUE(driveUntilReady(clock(), step));
    EXPECT_THROW(step.result(), TimeoutError) << "the step's failure passes on, after the exit";
    // The baseline, a private and a fake address stay out; the new one joins the other batch's.
    EXPECT_EQ(during, (AddressSet { QStringLiteral("198.51.100.9"), QStringLiteral("203.0.113.77") }));
    EXPECT_TRUE(sentDuring.contains(QStringLiteral("203.0.113.77"))) << "the core routes it outside the tunnel meanwhile";
    EXPECT_EQ(state.latencyBypassExtras, AddressSet { QStringLiteral("198.51.100.9") });
    ASSERT_FALSE(bindings.bypassUpdates.isEmpty());
    EXPECT_FALSE(bindings.bypassUpdates.last().contains(QStringLiteral("203.0.113.77")));
    EXPECT_EQ(log.count(QStringLiteral("[KilnCore] latency-batch bypass extension: +1 IPs (total extras=2, baseline=1)")), 1);
    EXPECT_EQ(log.count(QStringLiteral("[KilnCore] latency-batch bypass extension exit: -1 IPs (remaining extras=1)")), 1);
    EXPECT_GE(log.count(QStringLiteral("Bypass reconcile (latency-batch-enter)")), 1);
    EXPECT_GE(log.count(QStringLiteral("Bypass reconcile (latency-batch-exit)")), 1);
}

TEST_F(TunTest, ALatencyBatchOutsideARunningTunnelTouchesNothing)
{
    struct Case {
        const char* name;
        std::function<void()> setUp;
    };
    const Case cases[] = {
        { "no session", [] {} },
        { "system proxy mode",
            [this] {
                startedWith({ QStringLiteral("203.0.113.10") });
                host.mode = TunnelMode::systemProxy;
            } },
        { "adapter down",
            [this] {
                startedWith({ QStringLiteral("203.0.113.10") });
                state.tunActive = false;
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = TunSessionState();
        host.mode = TunnelMode::tun;
        bindings.bypassUpdates.clear();
        c.setUp();
        int steps = 0;
        const Future<void> step = latency.extendBypassForLatencyBatch({ QStringLiteral("203.0.113.77") }, [&] {
            ++steps;
            return Future<void>::ready();
        });
        ASSERT_TRUE(driveUntilReady(clock(), step));
        step.result();
        EXPECT_EQ(steps, 1);
        EXPECT_FALSE(state.latencyBypassExtras.has_value());
        EXPECT_TRUE(bindings.bypassUpdates.isEmpty());
    }
}
