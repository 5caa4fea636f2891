// Desktop TUN in the running client against devcore's simulated adapter: the connect's TUN
// branch (asynchronous and blocking starts), the fallback to the system proxy, the teardown,
// the in-place node switch, the live bypass upkeep and the runtime guards.

#include "connect_devcore_fixture.h"

#include "app/connection/disconnect_sequence.h"
#include "app/runtime/virtual_clock.h"
#include "app/system_net/tun/windows_tun_preflight_errors.h"
#include "tests/support/app_log_capture.h"

using namespace std::chrono_literals;

namespace {

// The core's bindings as an older core would answer: without the asynchronous start (the
// blocking start runs) or without transactional egress.
class OlderCoreTunBindings final : public TunCoreBindings {
public:
    OlderCoreTunBindings(TunCoreBindings& inner, bool asyncStart, bool transactionalEgress)
        : m_inner(inner)
        , m_asyncStart(asyncStart)
        , m_transactionalEgress(transactionalEgress)
    {
    }
    bool hasDesktopTun() const override { return m_inner.hasDesktopTun(); }
    bool hasAsyncTunStart() const override { return m_asyncStart && m_inner.hasAsyncTunStart(); }
    bool hasOutboundSwap() const override { return m_inner.hasOutboundSwap(); }
    Future<int> startNativeTun(const QStringList& bypass) override { return m_inner.startNativeTun(bypass); }
    std::optional<Json> probeTun() override { return m_inner.probeTun(); }
    qint64 startNativeTunAsync(const QStringList& bypass) override { return m_inner.startNativeTunAsync(bypass); }
    int nativeTunStartStatus(qint64 task) override { return m_inner.nativeTunStartStatus(task); }
    void forgetNativeTunStart(qint64 task) override { m_inner.forgetNativeTunStart(task); }
    std::optional<QString> lastError() override { return m_inner.lastError(); }
    Future<int> updateNativeTunBypass(const QStringList& addresses) override { return m_inner.updateNativeTunBypass(addresses); }
    int swapOutbound(const QString& outboundJson) override { return m_inner.swapOutbound(outboundJson); }
    bool supportsTransactionalEgress() override { return m_transactionalEgress && m_inner.supportsTransactionalEgress(); }
    std::optional<Json> queryRuntimeStatus() override { return m_inner.queryRuntimeStatus(); }

private:
    TunCoreBindings& m_inner;
    bool m_asyncStart;
    bool m_transactionalEgress;
};

} // namespace

class TunThroughDevcore : public ConnectThroughDevcore {
protected:
    void SetUp() override
    {
        ConnectThroughDevcore::SetUp();
        ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::tun)));
    }

    // devcore's "tun_data_plane" block of the runtime status.
    Json dataPlane() const
    {
        const std::optional<Json> status = bindings->queryRuntimeStatus();
        return status && status->contains("tun_data_plane") ? (*status)["tun_data_plane"] : Json();
    }
    std::string dataPlaneState() const { return dataPlane().value("state", std::string("absent")); }
    qint64 bypassCount() const { return dataPlane().value("bypass_count", qint64(-1)); }

    bool disconnect()
    {
        DisconnectSequence down(*service);
        Future<bool> stopped = down.disconnect(QStringLiteral("test"));
        return waitUntilReady(stopped, 15000) && stopped.result();
    }

    AppLogCapture log;
};

TEST_F(TunThroughDevcore, ATunConnectBringsTheAdapterUpAndTheDisconnectTakesItDown)
{
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    const NodeSwitchResult result = connectNode(seq, node);
    ASSERT_TRUE(result.ok) << service->lastError().value_or(QString()).toStdString() << log.dump().toStdString();
    EXPECT_FALSE(result.warning);

    EXPECT_EQ(service->tunnelMode(), TunnelMode::tun);
    EXPECT_TRUE(service->nativeTunActive());
    EXPECT_FALSE(enabledPorts) << "no system proxy in TUN mode";
    EXPECT_EQ(dataPlaneState(), "running");
    const TunSessionState& state = tunSession->state();
    EXPECT_TRUE(state.tunActive);
    ASSERT_TRUE(state.appliedBypass);
    // The node's address first, then the public DNS resolvers, exactly as handed to the core.
    ASSERT_FALSE(state.appliedBypass->isEmpty());
    EXPECT_EQ(state.appliedBypass->first(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(state.appliedBypass->contains(QStringLiteral("1.1.1.1")));
    EXPECT_EQ(bypassCount(), state.appliedBypass->size());
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] zyn_tun_probe ok; proceeding with async start")));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Native desktop TUN started successfully")));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] connect() using desktop native TUN path")));
    EXPECT_EQ(tunSources.listenerCount(), 3);
    // The local listeners carry traffic beside the adapter.
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "through TUN mode");

    const int generation = state.tunSessionGeneration;
    ASSERT_TRUE(disconnect());
    EXPECT_FALSE(service->connected());
    EXPECT_FALSE(bindings->isRunning());
    EXPECT_EQ(dataPlaneState(), "inactive");
    EXPECT_FALSE(state.tunActive);
    EXPECT_FALSE(state.appliedBypass);
    EXPECT_GT(state.tunSessionGeneration, generation);
    EXPECT_EQ(tunSources.listenerCount(), 0);
    EXPECT_FALSE(service->nativeTunActive());
}

TEST_F(TunThroughDevcore, ACoreWithoutTheAsynchronousStartStartsTheAdapterInAWorker)
{
    OlderCoreTunBindings blocking(*tunBindings, false, true);
    useTunBindings(blocking);
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    ASSERT_TRUE(connectNode(seq, node).ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_EQ(dataPlaneState(), "running");
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] startNativeTun(")));
    EXPECT_FALSE(log.contains(QStringLiteral("startNativeTunAsync")));
    EXPECT_TRUE(tunSession->state().tunActive);
    ASSERT_TRUE(disconnect());
    EXPECT_EQ(dataPlaneState(), "inactive");
}

TEST_F(TunThroughDevcore, AFailedStartWithAConfirmedCleanupConnectsThroughTheSystemProxy)
{
    struct Case {
        const char* name;
        Json exports;
        QString logLine;
        QString crashType;
    };
    const QList<Case> cases {
        { "terminal status", Json { { "zyn_tun_native_start_async", { { "start_fails", true } } } },
            QStringLiteral("terminal status=-1, last_error=tun_start:scripted_failure"), QString() },
        { "pre-flight refusal",
            Json { { "zyn_tun_probe", { { "reply", { { "can_start", false }, { "errors", { "adapter busy", "no route" } } } } } } },
            QStringLiteral("[KilnCore] zyn_tun_probe reported can_start=false: TUN pre-flight failed: adapter busy; no route"),
            QStringLiteral("native_tun_probe_blocked") },
    };
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core.script(Json { { "exports", c.exports } });
        log.clear();
        enabledPorts.reset();
        ConnectSequence seq = sequence();
        const NodeSwitchResult result = connectNode(seq, node);
        ASSERT_TRUE(result.ok) << service->lastError().value_or(QString()).toStdString() << log.dump().toStdString();
        EXPECT_EQ(result.warning,
            QStringLiteral("TUN could not start. Connected through System Proxy instead; apps that ignore the system proxy may need "
                           "127.0.0.1:%1 configured manually.")
                .arg(local.httpPort));
        EXPECT_TRUE(log.contains(c.logLine)) << log.dump().toStdString();
        EXPECT_TRUE(log.contains(
            QStringLiteral("[KilnCore] TUN startup failed but cleanup was confirmed; falling back to system proxy for this connection")));
        // The fallback's own start names the mode the user asked for beside the one it runs in.
        EXPECT_TRUE(log.contains(QStringLiteral("requestedTunnelMode=TunnelMode.tun, resolvedTunnelMode=TunnelMode.systemProxy")))
            << log.dump().toStdString();
        ASSERT_TRUE(enabledPorts);
        EXPECT_EQ(enabledPorts->http, local.httpPort);
        EXPECT_EQ(service->tunnelMode(), TunnelMode::systemProxy);
        EXPECT_FALSE(service->nativeTunActive());
        EXPECT_FALSE(tunSession->state().tunActive);
        EXPECT_EQ(dataPlaneState(), "inactive");
        if (!c.crashType.isEmpty()) {
            const auto& crashes = ports.diagnostics->crashes;
            EXPECT_TRUE(std::any_of(crashes.begin(), crashes.end(), [&](const FakeDiagnosticsPort::Crash& crash) {
                return crash.extra.value("failure_type", std::string()) == c.crashType.toStdString();
            }));
        }
        expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "after the fallback");
        ASSERT_TRUE(disconnect());
    }
}

TEST_F(TunThroughDevcore, AFailedStartWhoseCleanupDoesNotFinishInFiveSecondsStaysFailClosed)
{
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    core.script(
        Json { { "exports", { { "zyn_tun_native_start_async", { { "start_fails", true } } }, { "zyn_end", { { "hang", true } } } } } });
    // The connect's own waits run on this clock: the start (its worker answers at once) and
    // the 5 s cleanup wait.
    VirtualClock clock;
    ConnectSequence seq = sequence(clock);
    Future<NodeSwitchResult> result = seq.connectGuarded(node, false, QStringLiteral("cs-test"), std::nullopt, std::nullopt);
    // The cleanup pass marks the cleanup pending in the same step that starts the 5 s wait.
    ASSERT_TRUE(waitUntilTrue(
        [this] { return log.contains(QStringLiteral("[KilnCore] Native desktop TUN start failed")) && service->cleanupPending(); }, 30000))
        << log.dump().toStdString();
    clock.advance(4900ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(result.isReady());
    clock.advance(100ms);
    ASSERT_TRUE(waitUntilReady(result, 5000));
    EXPECT_FALSE(result.result().ok);
    EXPECT_TRUE(log.contains(
        QStringLiteral("[KilnCore] Failed TUN startup cleanup is still running; retaining the operation and blocking reconnect")));
    EXPECT_FALSE(enabledPorts) << "no fallback while the cleanup is unconfirmed";
    EXPECT_TRUE(service->cleanupPending());
    EXPECT_EQ(service->lastError(), QStringLiteral("TUN async start failed: tun_start:scripted_failure"));

    // The stop ends once the core lets go; the retained pass then finishes the teardown.
    core.script(Json::object());
    ASSERT_TRUE(waitUntilTrue([this] { return !service->cleanupPending(); }, 15000));
    EXPECT_FALSE(bindings->isRunning());
    EXPECT_FALSE(tunSession->state().tunActive);
}

TEST_F(TunThroughDevcore, PickingAnotherNodeWhileConnectedSwitchesInPlaceAndKeepsTheAdapter)
{
    std::optional<ChildProcess> first, second;
    ReservedPort secondPort;
    const ServerNode a = shadowsocksNode(first);
    const ServerNode b = shadowsocksNode(second, &secondPort, QStringLiteral("Loopback%20SS%20B"));
    // A core with transactional egress swaps in place only after the start-up selection
    // restore, which this client does not run: such a core restarts fully.
    OlderCoreTunBindings withoutTransactionalEgress(*tunBindings, true, false);
    useTunBindings(withoutTransactionalEgress);
    ConnectSequence seq = sequence();
    ASSERT_TRUE(connectNode(seq, a).ok) << service->lastError().value_or(QString()).toStdString();
    const int startsBefore = log.count(QStringLiteral("[KilnCore] Native desktop TUN started successfully"));

    const NodeSwitchResult switched = connectNode(seq, b);
    ASSERT_TRUE(switched.ok) << service->lastError().value_or(QString()).toStdString() << log.dump().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] fast TUN swap committed; adapter/routes/rules preserved")))
        << log.dump().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("[KilnCore] Native desktop TUN started successfully")), startsBefore);
    EXPECT_FALSE(log.contains(QStringLiteral("disconnecting current session first")));
    ASSERT_TRUE(service->currentNode());
    EXPECT_EQ(service->currentNode()->port(), b.port());
    EXPECT_TRUE(service->connected());
    EXPECT_EQ(dataPlaneState(), "running");
    EXPECT_TRUE(tunSession->state().appliedBypass->contains(QStringLiteral("127.0.0.1")));

    // The first node is gone; traffic still flows, so it goes through the second.
    first.reset();
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "through the switched node");
}

TEST_F(TunThroughDevcore, WithTransactionalEgressAndNoRestoredSelectionAnotherNodeRestartsTheSession)
{
    std::optional<ChildProcess> first, second;
    ReservedPort secondPort;
    const ServerNode a = shadowsocksNode(first);
    const ServerNode b = shadowsocksNode(second, &secondPort, QStringLiteral("Loopback%20SS%20B"));
    ConnectSequence seq = sequence();
    ASSERT_TRUE(connectNode(seq, a).ok) << service->lastError().value_or(QString()).toStdString();
    ASSERT_TRUE(connectNode(seq, b).ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("fast TUN swap committed")));
    EXPECT_TRUE(log.contains(QStringLiteral("disconnecting current session first")));
    EXPECT_EQ(log.count(QStringLiteral("[KilnCore] Native desktop TUN started successfully")), 2);
    EXPECT_EQ(dataPlaneState(), "running");
    first.reset();
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "through the restarted session");
}

TEST_F(TunThroughDevcore, AControlPlaneChangeReachesTheCoreOneDebounceLaterAndAFailedUpdateIsRetried)
{
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    ASSERT_TRUE(connectNode(seq, node).ok) << service->lastError().value_or(QString()).toStdString();
    const qint64 before = bypassCount();
    ASSERT_GT(before, 0);

    ScopedVirtualClock time;
    tunSources.middlewareNodes = { QStringLiteral("https://mw.example.test") };
    tunSources.dohAnswers.insert(QStringLiteral("mw.example.test"), { QStringLiteral("203.0.113.7") });
    core.script(Json { { "exports", { { "zyn_update_bypass_ips", { { "rc", -1 } } } } } });
    tunSources.change(TunBypassSources::ControlPlane::middleware);

    time.clock.advance(29s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(log.contains(QStringLiteral("Bypass reconcile (MiddlewareManager)")));

    // One debounce after the change the reconcile runs; the core refuses the update.
    time.clock.advance(1s);
    ASSERT_TRUE(waitUntilTrue([this] { return log.contains(QStringLiteral("scheduling zero-disruption retry in 30s")); }, 15000))
        << log.dump().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("live FFI apply returned -1")));
    EXPECT_EQ(bypassCount(), before);
    EXPECT_FALSE(tunSession->state().appliedBypass->contains(QStringLiteral("203.0.113.7")));

    // The retry 30 s later goes through once the core takes it.
    core.script(Json::object());
    time.clock.advance(29s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(log.contains(QStringLiteral("live update applied")));
    time.clock.advance(1s);
    ASSERT_TRUE(waitUntilTrue([this] { return log.contains(QStringLiteral("live update applied add=1 remove=0")); }, 15000))
        << log.dump().toStdString();
    EXPECT_EQ(bypassCount(), before + 1);
    EXPECT_TRUE(tunSession->state().appliedBypass->contains(QStringLiteral("203.0.113.7")));
    EXPECT_TRUE(service->connected());
}

TEST_F(TunThroughDevcore, AFailedDataPlaneStartsRecoveryAndTwoSamplesOverTheHardLimitDisconnect)
{
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    ASSERT_TRUE(connectNode(seq, node).ok) << service->lastError().value_or(QString()).toStdString();

    core.script(Json { { "exports", { { "tun_data_plane", { { "state", "failed" }, { "error", "tun device vanished" } } } } } });
    Future<bool> healthy = service->checkRuntimeHealth();
    ASSERT_TRUE(healthy.isReady());
    EXPECT_FALSE(healthy.result());
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] TUN data plane failed: tun device vanished")));
    ASSERT_EQ(ports.connection->recoveries, QStringList { QStringLiteral("tun_data_plane_failed") });
    EXPECT_EQ(ports.connection->recoveryDetails.first(), QStringLiteral("tun device vanished"));
    core.script(Json::object());

    // 3.2 GiB: the first sample counts, the second 15 s later trips the guard.
    ScopedVirtualClock time;
    memory.rss = 3435973837LL;
    service->startMemoryWatchdog(node);
    EXPECT_EQ(ports.connection->userDisconnects, 0);
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] TUN memory watchdog: rss=3276.8MB")));
    time.clock.advance(14s);
    EXPECT_EQ(ports.connection->userDisconnects, 0);
    time.clock.advance(1s);
    EXPECT_EQ(ports.connection->userDisconnects, 1);
    EXPECT_EQ(service->lastError(),
        QStringLiteral("TUN memory usage exceeded 3276.8MB; disconnected to protect the system from an out-of-memory condition."));
    const auto& crashes = ports.diagnostics->crashes;
    EXPECT_TRUE(std::any_of(crashes.begin(), crashes.end(),
        [](const FakeDiagnosticsPort::Crash& crash) { return crash.type == QLatin1String("tun_memory_hard_limit"); }));
    service->stopMemoryWatchdog();
}

TEST_F(TunThroughDevcore, TheTunnelRunsThePreflightOnlyInTunModeAndItsRefusalEndsTheRequest)
{
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    DisconnectSequence down(*service);
    int preflights = 0;
    Tunnel::Neighbours n { service.get(), &seq, &down, {}, {}, &lifecycle };
    n.tunPreflight = [&preflights] {
        ++preflights;
        return Future<void>::failed(std::make_exception_ptr(WindowsTunRequiresAdminException()));
    };
    Tunnel tunnel(std::move(n));

    Future<NodeSwitchResult> refused = tunnel.connectNode(node, std::nullopt, true, std::nullopt);
    ASSERT_TRUE(waitUntilReady(refused, 10000));
    EXPECT_TRUE(refused.hasError());
    EXPECT_EQ(preflights, 1);
    EXPECT_FALSE(bindings->isRunning());
    EXPECT_FALSE(tunnel.isBusy());

    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
    Future<NodeSwitchResult> plain = tunnel.connectNode(node, std::nullopt, true, std::nullopt);
    ASSERT_TRUE(waitUntilReady(plain, 40000));
    ASSERT_FALSE(plain.hasError());
    EXPECT_TRUE(plain.result().ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_EQ(preflights, 1);
}
