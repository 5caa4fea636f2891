// A connect through the real core: a shadowsocks node served by Debian's ss-server, bytes
// through the local SOCKS and HTTP listeners to a loopback echo server, then the teardown.

#include "tests/connection/devcore/connect_devcore_fixture.h"

#include "app/connection/disconnect_sequence.h"
#include "app/connection/lane_traffic_stats.h"
#include "app/nodes/latency/latency_test.h"
#include "app/runtime/spawn.h"
#include "app/runtime/virtual_clock.h"
#include "app/transport/http_request_client.h"
#include "tests/support/app_log_capture.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

#include <QTcpServer>

namespace {

TEST_F(ConnectThroughDevcore, ProxyOnlyCarriesBytesThroughBothListenersUntilTheTeardown)
{
    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();

    const NodeSwitchResult result = connectNode(seq, node);
    ASSERT_TRUE(result.ok) << service->lastError().value_or(QStringLiteral("(no error)")).toStdString();
    EXPECT_TRUE(service->connected());
    EXPECT_EQ(service->socksPort(), local.socksPort);
    EXPECT_EQ(service->httpPort(), local.httpPort);
    EXPECT_FALSE(enabledPorts) << "proxy-only must not touch the system proxy";
    EXPECT_EQ(errors.status(), QStringLiteral("connected"));

    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), std::string(70000, 'v'));
    expectEcho(httpConnect(uint16_t(local.httpPort), "127.0.0.1", echo.port()), "through the HTTP listener");
    // The liveness probe's checkpoint reads the core's record of the main outbound.
    const std::optional<LaneTrafficStats> traffic
        = LaneTrafficStats::parse(bindings->queryEgressTraffic(QStringLiteral("p0")), service->connectionSessionId());
    ASSERT_TRUE(traffic) << bindings->queryEgressTraffic(QStringLiteral("p0")).value_or(Json()).dump();
    EXPECT_EQ(traffic->connectionSessionId, QStringLiteral("cs-test"));
    EXPECT_EQ(traffic->outboundTag, QStringLiteral("p0"));

    Future<CleanupOutcome> down = service->runDisconnectCleanup();
    ASSERT_TRUE(waitUntilReady(down, 15000));
    EXPECT_TRUE(down.result().coreStopped);
    EXPECT_FALSE(service->connected());
    EXPECT_LT(connectTo(uint16_t(local.socksPort)), 0) << "the listener must be gone after the teardown";
}

// The speed test's proxied requests go to the HTTP listener of the last connect, not to the
// port a previous session (or the default) used.
TEST_F(ConnectThroughDevcore, TheLatencyTestsProxiedRequestsFollowTheConnectsHttpPort)
{
    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
    ASSERT_NE(local.httpPort, 21081);
    LatencyTest::instance().setHttpPort(21081);
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    ASSERT_TRUE(connectNode(seq, node).ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_EQ(LatencyTest::instance().httpPort(), local.httpPort);

    ScriptedHttpServer target;
    target.setHandler([](QTcpSocket* socket, const ReceivedRequest&) { socket->write(ScriptedHttpServer::reply(200, "speed sample")); });
    const std::unique_ptr<HttpRequestClient> client = LatencyTest::instance().createProxiedHttpClient();
    auto exchange = [](HttpRequestClient* http, QUrl url) -> QCoro::Task<QByteArray> {
        const HttpResponseHead head = co_await http->get(url, {});
        const std::optional<QByteArray> body = co_await http->readBody(1024);
        co_return QByteArray::number(head.status) + ' ' + body.value_or(QByteArray());
    };
    const Future<QByteArray> done = toFuture(exchange(client.get(), QUrl(target.url(QStringLiteral("/sample")))));
    ASSERT_TRUE(waitUntilReady(done, 15000));
    ASSERT_FALSE(done.hasError());
    EXPECT_EQ(done.result(), QByteArray("200 speed sample"));
    ASSERT_EQ(target.requests().size(), 1);
    EXPECT_EQ(target.requests()[0].target, QByteArray("/sample")) << "the listener forwarded the proxy request";
}

TEST_F(ConnectThroughDevcore, SystemProxyModePointsTheProxyAtTheLocalPortsAndAFailedApplyIsDegraded)
{
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    systemProxyFails = true;

    const NodeSwitchResult result = connectNode(seq, node);
    ASSERT_TRUE(result.ok) << service->lastError().value_or(QString()).toStdString();
    ASSERT_TRUE(enabledPorts);
    EXPECT_EQ(enabledPorts->http, local.httpPort);
    EXPECT_EQ(enabledPorts->socks, local.socksPort);
    EXPECT_TRUE(service->systemProxyDegraded());
    EXPECT_EQ(service->systemProxyDegradedReason(), QStringLiteral("gsettings: no schema"));
    ASSERT_EQ(journal.size(), 1);
    EXPECT_TRUE(journal[0].startsWith(QStringLiteral("proxy-inject: System proxy injection failed: "))) << journal[0].toStdString();
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "degraded but carrying");
    // The connect subscribed the multi-path feature before the start and, once up, started
    // the system proxy watchdog and the quality poll (devcore exports the multi-path group).
    EXPECT_EQ(ports.egress->mirelSubscriptions, 1);
    EXPECT_EQ(ports.network->watchdogStarts, 1);
    EXPECT_TRUE(service->mirelPollEnabled());

    // A second connect while connected tears the first session down and starts again.
    systemProxyFails = false;
    const NodeSwitchResult again = connectNode(seq, node);
    ASSERT_TRUE(again.ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_FALSE(service->systemProxyDegraded());
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "after the restart");
    EXPECT_EQ(ports.network->watchdogStarts, 2);
}

TEST_F(ConnectThroughDevcore, AChangedRouteModeRestartsThroughTheFullDisconnect)
{
    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    ASSERT_TRUE(connectNode(seq, node).ok) << service->lastError().value_or(QString()).toStdString();

    // The session's timers (the system proxy watchdog among them) stop before its networking
    // is restored.
    const int watchdogStops = ports.network->watchdogStops;
    auto stopsAtRestore = std::make_shared<int>(-1);
    ports.network->restore = [this, stopsAtRestore] {
        *stopsAtRestore = ports.network->watchdogStops;
        return Future<void>::ready();
    };
    Future<NodeSwitchResult> switched = seq.connectGuarded(node, false, QStringLiteral("cs-test"), RouteMode::global, std::nullopt);
    ASSERT_TRUE(waitUntilReady(switched, 40000));
    ASSERT_TRUE(switched.result().ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_GT(*stopsAtRestore, watchdogStops);
    EXPECT_EQ(service->appliedRouteMode(), RouteMode::global);
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "in the new route mode");
}

TEST_F(ConnectThroughDevcore, AConnectRefreshesTheOutboundFamiliesAndDiffsTheRulesOnlyWhenTheyChanged)
{
    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
    AppLogCapture log;
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    AirportRuleSnapshot rules;
    rules.version = QStringLiteral("v1");
    rules.directDomains = QStringList { QStringLiteral("geosite:cn") };
    rulesInForce = rules;

    ASSERT_TRUE(connectNode(seq, node).ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_EQ(outboundRefreshes, 1);
    ASSERT_EQ(geoDiffs.size(), 1);
    EXPECT_EQ(geoDiffs[0], rules);

    // The same rules again: the families are read afresh, the diff is not repeated.
    ASSERT_TRUE(connectNode(seq, node).ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_EQ(outboundRefreshes, 2);
    EXPECT_EQ(geoDiffs.size(), 1);

    // New rules and a malformed family report: logged, and the connect still stands.
    rules.version = QStringLiteral("v2");
    rulesInForce = rules;
    outboundRefreshFails = true;
    ASSERT_TRUE(connectNode(seq, node).ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_TRUE(service->connected());
    EXPECT_EQ(outboundRefreshes, 3);
    ASSERT_EQ(geoDiffs.size(), 2);
    EXPECT_EQ(geoDiffs[1].version, QStringLiteral("v2"));
    EXPECT_EQ(log.startingWith(QStringLiteral("[KilnCore] outbound_family refresh failed: ")).size(), 1) << log.dump().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("outbound_family is not an object (non-fatal)"))) << log.dump().toStdString();
}

TEST_F(ConnectThroughDevcore, AFailedHealthCheckTakesTheDesktopNetworkingBackBeforeTheCoreStopsInEveryMode)
{
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    for (const TunnelMode mode : { TunnelMode::proxyOnly, TunnelMode::systemProxy }) {
        SCOPED_TRACE(tunnelModeText(mode).toStdString());
        ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(mode)));
        desktopTeardowns.clear();
        // The engine reads as stopped with an error once it started, so the check gives up.
        core.script(Json { { "exports", { { "zyn_state", { { "rc", 0 } } } } },
            { "runtime_status", { { "last_error_message", "listener task exited" } } } });
        ConnectSequence seq = sequence();
        const NodeSwitchResult result = connectNode(seq, node);
        core.script(Json::object());
        EXPECT_FALSE(result.ok);
        ASSERT_EQ(desktopTeardowns.size(), 1);
        EXPECT_EQ(desktopTeardowns[0].mode, mode);
        EXPECT_FALSE(desktopTeardowns[0].tunActive);
        EXPECT_TRUE(desktopTeardowns[0].coreStillUp) << "the networking goes back before the core stops";
        EXPECT_FALSE(bindings->isRunning());
        EXPECT_LT(connectTo(uint16_t(local.httpPort)), 0) << "the core stopped after the teardown";
        EXPECT_FALSE(service->connected());
        EXPECT_EQ(ports.network->watchdogStarts, 0) << "a failed connect starts no watchdog";
        EXPECT_FALSE(service->mirelPollEnabled());
    }
}

TEST_F(ConnectThroughDevcore, TheConnectStartLineNamesTheRequestedModeAndAFailedStartItsKnownBucket)
{
    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
    AppLogCapture log;
    core.script(
        Json { { "exports", { { "zyn_begin", { { "rc", -3 }, { "last_error", "vantrel outbound: tls.sni required for reality" } } } } } });
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    EXPECT_FALSE(connectNode(seq, node).ok);
    core.script(Json::object());
    EXPECT_EQ(log.startingWith(QStringLiteral("[KilnCore] connect() start: node=%1 %2://127.0.0.1:%3, routeMode=")
                                   .arg(node.name(), node.protocol())
                                   .arg(node.port()))
                  .size(),
        1)
        << log.dump().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("requestedTunnelMode=TunnelMode.proxyOnly, resolvedTunnelMode=TunnelMode.proxyOnly")));
    const QStringList returned = log.startingWith(QStringLiteral("[KilnCore] Kiln core start() returned -3"));
    ASSERT_EQ(returned.size(), 1) << log.dump().toStdString();
    EXPECT_TRUE(returned[0].endsWith(QStringLiteral(" | bucket=vantrel_missing_sni"))) << returned[0].toStdString();
}

TEST_F(ConnectThroughDevcore, AHeldPortRefusesAfterOneSecondWithThePortsNamedAndStartsNothing)
{
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, quint16(local.httpPort)));
    VirtualClock clock;
    ConnectSequence seq = sequence(clock);
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);

    Future<NodeSwitchResult> result = seq.connectGuarded(node, false, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(runUntilReady(clock, result, std::chrono::seconds(5), Duration(100)));
    EXPECT_FALSE(result.result().ok);
    EXPECT_EQ(service->lastError(),
        QStringLiteral("Local proxy port already in use: %1. Close the conflicting app or change the port in Settings → Local Proxy.")
            .arg(local.httpPort));
    EXPECT_FALSE(bindings->isRunning());
    EXPECT_EQ(errors.code(), QStringLiteral("TW-C104"));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0].reason, QStringLiteral("connect_failed"));
    EXPECT_EQ(failures[0].tunnelMode, QStringLiteral("system_proxy"));
}

TEST_F(ConnectThroughDevcore, WithoutATunSessionTunModeIsRefusedBeforeTheCoreStarts)
{
    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::tun)));
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence(Clock::instance(), false);
    EXPECT_FALSE(connectNode(seq, node).ok);
    EXPECT_EQ(service->lastError(), QStringLiteral("Desktop TUN is not available in this app version. Update the app and try again."));
    EXPECT_FALSE(bindings->isRunning());
    EXPECT_EQ(errors.code(), QStringLiteral("TW-C402"));
}

TEST_F(ConnectThroughDevcore, TheTunnelAnswersSupersededToAllButTheLastRequestAndDisconnects)
{
    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    DisconnectSequence down(*service);
    Tunnel tunnel({ service.get(), &seq, &down, {}, [this](const QString& name) { return settings.setLastUsedNode(name); }, &lifecycle });

    Future<NodeSwitchResult> first = tunnel.connectNode(node, std::nullopt, true, std::nullopt);
    Future<NodeSwitchResult> second = tunnel.connectNode(node, std::nullopt, true, std::nullopt);
    EXPECT_TRUE(tunnel.isBusy());
    ASSERT_TRUE(waitUntilReady(first, 40000));
    ASSERT_TRUE(waitUntilReady(second, 40000));
    EXPECT_FALSE(first.result().ok);
    EXPECT_TRUE(first.result().superseded);
    ASSERT_TRUE(second.result().ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_EQ(settings.lastUsedNode(), node.name());
    ASSERT_TRUE(tunnel.lastConnectedNode());
    expectEcho(socksConnect(uint16_t(local.socksPort), "127.0.0.1", echo.port()), "after two requests");

    Future<bool> stopped = tunnel.disconnect();
    ASSERT_TRUE(waitUntilReady(stopped, 15000));
    EXPECT_TRUE(stopped.result());
    EXPECT_FALSE(tunnel.isConnected());
    EXPECT_FALSE(tunnel.isBusy());
    EXPECT_LT(connectTo(uint16_t(local.socksPort)), 0);
}

TEST_F(ConnectThroughDevcore, AConnectOvertakenByATeardownScopeInTheQueueNeverStartsTheCore)
{
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    DisconnectSequence down(*service);
    Tunnel tunnel({ service.get(), &seq, &down, {}, {}, &lifecycle });

    Completer<void> blocker;
    Future<void> ahead = tunnel.enqueue<void>(true, [blocker] { return blocker.future(); });
    EXPECT_EQ(tunnel.queuedOperations(), 1);
    EXPECT_TRUE(tunnel.mayOutlastUiTimeout());
    Future<NodeSwitchResult> result = tunnel.connectNode(node, std::nullopt, true, std::nullopt);
    lifecycle.beginTeardown();
    blocker.complete();
    ASSERT_TRUE(waitUntilReady(result, 10000));
    EXPECT_FALSE(result.result().ok);
    EXPECT_FALSE(bindings->isRunning());
    EXPECT_EQ(tunnel.queuedOperations(), 0);
    lifecycle.endTeardown();
    EXPECT_THROW(lifecycle.endTeardown(), AppError);
}

TEST_F(ConnectThroughDevcore, AConnectStillWaitingForTheLockWhenTheUserConnectsAgainIsRefused)
{
    ConnectSequence seq = sequence();
    const ServerNode node(QStringLiteral("127.0.0.1"), QStringLiteral("n1"), 8388, QStringLiteral("ss"), Json::object());
    for (const bool recovery : { true, false }) {
        const char* name = recovery ? "a recovery reconnect" : "an ordinary connect";
        failures.clear();
        ASSERT_TRUE(waitUntilReady(service->acquireConnectionLock())); // a user disconnect holds the lock
        Future<NodeSwitchResult> waiting = seq.connectGuarded(node, false, QStringLiteral("cs-1"), std::nullopt, std::nullopt, recovery);
        EXPECT_FALSE(waiting.isReady()) << name;
        lifecycle.noteUserConnect(); // the user asks for another connect meanwhile
        service->releaseConnectionLock();
        ASSERT_TRUE(waitUntilReady(waiting)) << name;
        EXPECT_FALSE(waiting.result().ok) << name;
        EXPECT_EQ(service->lastError(), QStringLiteral("transactional_egress_automatic_reconnect_blocked")) << name;
        EXPECT_FALSE(service->connectionLockHeld()) << name << ": the newer request takes the lock";
        EXPECT_FALSE(bindings->isRunning()) << name;
        EXPECT_TRUE(failures.isEmpty()) << name << ": a refusal is not the node's failure";
    }
}

TEST_F(ConnectThroughDevcore, AnEngineRunningWhileTheClientIsIdleIsStoppedAndTheConnectRefused)
{
    ASSERT_TRUE(waitUntilReady(service->ensureInitialized()));
    Future<qint64> started = bindings->start(toQString(config({ { "b1", "b1", 0 } }, directOutbound()).dump()));
    ASSERT_TRUE(waitUntilReady(started));
    ASSERT_EQ(started.result(), 0) << bindings->lastError().value_or(QString()).toStdString();
    // The lifecycle reads idle, so the connect gate lets the connect through; the engine
    // still reports running, so the start refuses and stops it first.
    core.script({ { "exports", { { "zyn_lifecycle_state", { { "rc", 0 } } } } } });
    ConnectSequence seq = sequence();
    const ServerNode node(QStringLiteral("127.0.0.1"), QStringLiteral("n1"), 8388, QStringLiteral("ss"), Json::object());

    EXPECT_FALSE(connectNode(seq, node).ok);
    EXPECT_EQ(service->lastError(), QStringLiteral("The previous tunnel runtime could not be confirmed stopped. Please wait and retry."));
    EXPECT_TRUE(service->cleanupPending()) << "fail-closed until the orphaned engine is confirmed stopped";
    EXPECT_FALSE(service->connected());
    ASSERT_TRUE(processEventsUntil([this] { return !service->cleanupPending(); }, 15000));
    EXPECT_FALSE(bindings->isRunning());
}

// The user's disconnect waits 5 s for the teardown. A stop that returns within them is
// confirmed; one that hangs leaves the disconnect unconfirmed and the client fail-closed with
// both listeners up, and once zyn_end returns the retained pass ends the connection by itself.
TEST_F(ConnectThroughDevcore, TheDisconnectWaitsFiveSecondsForTheStopAndAHangingOneEndsOnceTheCoreReturns)
{
    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
    std::optional<ChildProcess> ss;
    const ServerNode node = shadowsocksNode(ss);
    ConnectSequence seq = sequence();
    AppLogCapture log;
    VirtualClock uiTime;
    DisconnectSequence teardown(*service, uiTime);
    auto listening = [](int port) {
        const int fd = connectTo(uint16_t(port));
        if (fd >= 0)
            ::close(fd);
        return fd >= 0;
    };
    const Json hang { { "exports", { { "zyn_end", { { "hang", true } } } } } };

    // A stop that returns after 4 of the 5 s.
    ASSERT_TRUE(connectNode(seq, node).ok) << service->lastError().value_or(QString()).toStdString();
    core.script(hang);
    Future<bool> slow = teardown.disconnectByUser();
    uiTime.advance(Duration(4000));
    ASSERT_TRUE(processEventsUntil([this] { return service->nativeStopRetained(); }));
    EXPECT_FALSE(slow.isReady());
    EXPECT_TRUE(service->cleanupPending());
    core.script(Json::object());
    ASSERT_TRUE(processEventsUntil([&] { return slow.isReady(); }, 15000));
    EXPECT_TRUE(slow.result());
    EXPECT_FALSE(service->cleanupPending());
    EXPECT_FALSE(listening(local.socksPort));

    // A stop that hangs past the 5 s.
    ASSERT_TRUE(connectNode(seq, node).ok) << service->lastError().value_or(QString()).toStdString();
    core.script(hang);
    Future<bool> hanging = teardown.disconnectByUser();
    ASSERT_TRUE(processEventsUntil([this] { return service->nativeStopRetained(); }));
    uiTime.advance(Duration(4999));
    EXPECT_FALSE(hanging.isReady());
    uiTime.advance(Duration(1));
    ASSERT_TRUE(hanging.isReady());
    EXPECT_FALSE(hanging.result());
    EXPECT_EQ(log.count(QStringLiteral("[KilnCore] Disconnect cleanup is still running after 5s; retaining the operation and keeping UI "
                                       "in disconnecting state (shutdownPhase=")),
        1);
    EXPECT_TRUE(service->cleanupPending()) << "fail-closed while the stop hangs";
    EXPECT_TRUE(service->connected()) << "not disconnected before the core confirms its stop";
    EXPECT_TRUE(listening(local.socksPort) && listening(local.httpPort)) << "the core has not stopped yet";
    EXPECT_FALSE(service->connectionLockHeld()) << "the disconnect gave the lock back when it stopped waiting";

    core.script(Json::object());
    ASSERT_TRUE(processEventsUntil([this] { return !service->cleanupPending(); }, 15000));
    EXPECT_FALSE(service->connected());
    EXPECT_FALSE(listening(local.socksPort) || listening(local.httpPort));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Disconnected")));
    ASSERT_TRUE(connectNode(seq, node).ok) << "the next connect: " << service->lastError().value_or(QString()).toStdString();
}

} // namespace
