// Recovery through the real core: the engine dies under a connected tunnel and crash recovery
// brings it back; the node stops answering while the engine still runs and the liveness probe
// finds the stale tunnel and recovers it. Bytes flow again both times. The recovery's back-off
// runs on a virtual clock; the connects, probes and servers are real.

#include "app/connection/connection_core_port.h"
#include "app/connection/disconnect_sequence.h"
#include "app/log/breadcrumbs.h"
#include "app/nodes/latency/latency_probe.h"
#include "app/nodes/latency/latency_test.h"
#include "app/platform/native_library.h"
#include "tests/connection/devcore/connect_devcore_fixture.h"
#include "tests/support/app_log_capture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

using namespace std::chrono_literals;

// Puts a real connect sequence, disconnect sequence, latency test and connection port on top of
// the base fixture's service. The tests differ in how the tunnel breaks, then share recoverUntil
// to wait for the reconnect and probeOnce to run a single liveness check.
class RecoveryThroughDevcore : public ConnectThroughDevcore {
protected:
    void SetUp() override
    {
        // The base goes first because the lines below use its settings, bindings, service and
        // lifecycle.
        ConnectThroughDevcore::SetUp();
        ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
        connect.emplace(sequence());
        disconnect = std::make_unique<DisconnectSequence>(*service);
        LatencyTestNeighbours ln;
        const QString path = bindings->libraryPath().value_or(QString());
        // The path is captured by value, so the loader keeps answering after this function's local
        // is gone.
        ln.loadCore = [path] { return Future<std::optional<QString>>::ready(path); };
        ln.probe
            = [](const QString& library, const QString& json, int timeoutMs, const std::function<bool()>& cancel) -> std::optional<Json> {
            try {
                const std::shared_ptr<NativeLibrary> opened = NativeLibrary::open(library);
                return LatencyProbe::pingInWorker(LatencyProbe::lookupIn(*opened), json, timeoutMs, cancel);
            } catch (...) {
                // An exception from opening the library or looking up its functions becomes an
                // empty result here, so it reaches the latency test as a missing answer and does
                // not escape into the test.
                return std::nullopt;
            }
        };
        // Probes are timed on the real clock because they talk to a real server; the port below
        // gets the virtual clock.
        ln.clock = &Clock::instance();
        latency = std::make_unique<LatencyTest>(ln);
        ConnectionCorePort::Services s;
        s.core = service.get();
        s.connect = &*connect;
        s.disconnect = disconnect.get();
        s.lifecycle = &lifecycle;
        s.errors = &errors;
        // With the kill switch reported off, the recovery runs without it in both tests.
        s.killSwitchOn = [] { return false; };
        // The lambda reads latency through the fixture when it is called, so latency has to exist
        // for as long as probes can run.
        s.probeNode = [this](const ServerNode& node) { return LivenessProbe::probeNodeLiveness(node, *latency); };
        s.breadcrumbs = &Breadcrumbs::instance();
        s.clock = &recoveryClock;
        port = std::make_shared<ConnectionCorePort>(s);
        service->setConnectionPort(port);
    }

    // Moves the recovery's clock on in steps while the real work it starts finishes.
    bool recoverUntil(const std::function<bool()>& done, Duration limit = 20s)
    {
        // Two limits apply. Virtual time stops after limit, which at the default 20s is 200 steps
        // of 100ms; the loop then keeps handling events until done() holds or 60 real seconds have
        // passed. Connects and servers need that real time, however far the virtual clock has
        // moved.
        QDeadlineTimer real(60000);
        for (Duration spent { 0 }; !done() && !real.hasExpired();) {
            if (spent < limit) {
                recoveryClock.advance(100ms);
                spent += 100ms;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // Asking once more counts a condition that came true during the last pass.
        return done();
    }

    // True means that the probe finished within 30 seconds, not that the node answered; the stale
    // tunnel test relies on this when its probes fail.
    bool probeOnce()
    {
        Future<void> probing = port->liveness().probe();
        return waitUntilReady(probing, 30000);
    }

    AppLogCapture log;
    // Stands still unless recoverUntil advances it, so a back-off cannot run out while a test is
    // still checking the state before the reconnect.
    VirtualClock recoveryClock;
    std::optional<ConnectSequence> connect;
    std::unique_ptr<DisconnectSequence> disconnect;
    std::unique_ptr<LatencyTest> latency;
    std::shared_ptr<ConnectionCorePort> port;
};

TEST_F(RecoveryThroughDevcore, AnEngineThatDiesUnderTheTunnelIsReconnectedAndCarriesBytesAgain)
{
    // Holds the server process for the whole test, so the node stays reachable while the engine is
    // dead.
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ASSERT_TRUE(connectNode(*connect, node).ok) << service->lastError().value_or(QString()).toStdString();
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "before the failure");

    // RTLD_NOLOAD returns a handle to the copy already in the process and null if there is none,
    // so the failure is injected into the engine that is running and not into a second one.
    void* library = dlopen(bindings->libraryPath().value_or(QString()).toLocal8Bit().constData(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto failEngine = reinterpret_cast<int32_t (*)(const char*)>(dlsym(library, "zyn_debug_fail_engine"));
    ASSERT_NE(failEngine, nullptr);
    ASSERT_EQ(failEngine("dial worker panicked"), 0);
    // Gives back just the reference that dlopen added; the library stays loaded for the bindings.
    dlclose(library);
    EXPECT_LT(connectTo(uint16_t(local.socksPort)), 0) << "the dead engine no longer listens";

    // The health poll's check finds the stopped engine and starts the recovery.
    Future<bool> healthy = service->checkRuntimeHealth();
    // The future must be ready without the event loop turning, so the checks below see the state
    // right after detection, before any virtual time has passed.
    ASSERT_TRUE(healthy.isReady());
    EXPECT_FALSE(healthy.result());
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Core engine stopped unexpectedly")));
    EXPECT_TRUE(service->connecting());
    QList<FakeDiagnosticsPort::Crash> stops;
    for (const auto& c : ports.diagnostics->crashes)
        if (c.type == QLatin1String("core_unexpected_stop"))
            stops << c;
    // One failure must give exactly one report, and the check also guards the stops[0] reads
    // below.
    ASSERT_EQ(stops.size(), 1);
    EXPECT_EQ(stops[0].message, QStringLiteral("engine failed: dial worker panicked"));
    EXPECT_EQ(stops[0].extra.value("trigger", std::string()), "zyn_state_stopped");

    // Waits for the log line because connecting() cannot mark this moment: it is still true after
    // the reconnect, as checked below.
    ASSERT_TRUE(recoverUntil([this] { return log.contains(QStringLiteral("[KilnCore] Recovery connect completed (local checks only)")); }))
        << log.dump().toStdString();
    EXPECT_TRUE(service->connected());
    EXPECT_TRUE(bindings->isRunning());
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), std::string(30000, 'r'));

    // Reconnecting lasts until the node answers a liveness probe.
    EXPECT_TRUE(service->connecting());
    ASSERT_TRUE(probeOnce());
    EXPECT_FALSE(service->connecting());
    EXPECT_EQ(service->recoveryAttempts(), 0);
}

TEST_F(RecoveryThroughDevcore, AStaleTunnelIsFoundByTheLivenessProbeAndRecovered)
{
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ASSERT_TRUE(connectNode(*connect, node).ok) << service->lastError().value_or(QString()).toStdString();
    // A first probe against the live node shows zero failures, so the count that follows comes
    // from the stopped server alone.
    ASSERT_TRUE(probeOnce());
    EXPECT_EQ(service->livenessFailures(), 0);

    ss.reset(); // the node stops answering; the engine runs on
    // The third failure in a row is the one that declares the tunnel stale; the second is logged
    // as 2/3, which is the line looked for below.
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(probeOnce());
    EXPECT_TRUE(bindings->isRunning());
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Liveness probe FAILED node_unreachable (2/3) node=127.0.0.1:")))
        << log.dump().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Tunnel appears stale"))) << log.dump().toStdString();
    EXPECT_TRUE(service->connecting());
    QList<FakeDiagnosticsPort::Event> stale;
    for (const auto& e : ports.diagnostics->events)
        if (e.errorType == QLatin1String("tunnel_stale_liveness_recovery"))
            stale << e;
    ASSERT_EQ(stale.size(), 1);
    EXPECT_EQ(stale[0].details.value("trigger", std::string()), "liveness_probe_failed");
    // The default of 0 makes a missing field fail the comparison with 3.
    EXPECT_EQ(stale[0].details.value("consecutive_probe_failures", 0), 3);
    for (const auto& c : ports.diagnostics->crashes)
        EXPECT_NE(c.type, QStringLiteral("core_unexpected_stop")) << "a stale tunnel is not an unexpected stop";

    const ServerNode again = shadowsocksNode(ss); // the node is back, at the same address
    // The new node object is not handed to the service. The recovery can reach the restarted
    // server only if it listens on the port of the node first connected.
    ASSERT_EQ(again.port(), node.port());
    // Virtual time moves here for the first time in this test, so the back-off could not elapse
    // before the server was back.
    ASSERT_TRUE(recoverUntil([this] { return log.contains(QStringLiteral("[KilnCore] Recovery connect completed (local checks only)")); }))
        << log.dump().toStdString();
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "after the stale tunnel");
    ASSERT_TRUE(probeOnce());
    EXPECT_FALSE(service->connecting());
}

} // namespace
