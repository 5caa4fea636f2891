#include "app/connection/connect_sequence.h"

#include "app/connection/connect_gate.h"
#include "app/connection/connect_trace_id.h"
#include "app/connection/core_health_check.h"
#include "app/connection/disconnect_sequence.h"
#include "app/connection/local_port_checks.h"
#include "app/core/core_failure_texts.h"
#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/core/routing_capability.h"
#include "app/core/startup_failure_text.h"
#include "app/egress/chain_proxy_error.h"
#include "app/egress/lanes/lane_controller.h"
#include "app/egress/transactional/transactional_egress.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/nodes/latency/latency_test.h"
#include "app/routing/rules/routing_regex_unsupported.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/system_net/tun/desktop_tun_session.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStringList>
#include <QUuid>

namespace {

QString joinPorts(const QList<int>& ports)
{
    QStringList items;
    for (int port : ports)
        items.append(QString::number(port));
    return items.join(QStringLiteral(", "));
}

QList<int> takenPorts(const QList<int>& ports)
{
    QList<int> taken;
    for (const auto& [port, free] : LocalPortChecks::checkLocalPorts(ports))
        if (!free)
            taken.append(port);
    return taken;
}

QString endpoint(const ServerNode& node)
{
    return node.protocol() + QStringLiteral("://") + node.server() + QLatin1Char(':') + QString::number(node.port());
}

// White space collapsed, cut to 220 characters.
QString shortErrorText(const QString& text)
{
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    const QString collapsed = QString(text).replace(spaces, QStringLiteral(" ")).trimmed();
    return collapsed.size() > 220 ? collapsed.left(220) + QStringLiteral("...") : collapsed;
}

} // namespace

Future<bool> connectSucceeded(const Future<NodeSwitchResult>& result)
{
    Completer<bool> ok;
    result.onReady([result, ok]() mutable {
        if (result.hasError())
            ok.fail(result.error());
        else
            ok.complete(result.result().ok);
    });
    return ok.future();
}

ConnectSequence::ConnectSequence(Neighbours neighbours, Clock& clock)
    : m_n(std::move(neighbours))
    , m_clock(clock)
{
}

Future<NodeSwitchResult> ConnectSequence::connectGuarded(ServerNode node, bool allowTransactional, std::optional<QString> sessionId,
    std::optional<RouteMode> routeMode, std::optional<QString> traceId, bool isRecovery)
{
    return toFuture(
        connectGuardedTask(std::move(node), allowTransactional, std::move(sessionId), routeMode, std::move(traceId), isRecovery));
}

QCoro::Task<NodeSwitchResult> ConnectSequence::connectGuardedTask(ServerNode node, bool allowTransactional,
    std::optional<QString> sessionId, std::optional<RouteMode> routeMode, std::optional<QString> traceId, bool isRecovery)
{
    KilnCoreService& core = *m_n.core;
    if (!isRecovery) {
        m_requestedNode = node;
        core.beginUserConnect(node);
    }
    const int generation = lifecycle().generation();
    const int epoch = lifecycle().userConnectEpoch();
    co_await core.acquireConnectionLock();
    if (lifecycle().userConnectEpoch() != epoch) {
        core.setLastError(QStringLiteral("transactional_egress_automatic_reconnect_blocked"));
        core.releaseConnectionLock();
        co_return NodeSwitchResult {};
    }
    m_lastSwitchResult.reset();
    m_connectingNode.reset();
    m_transactionalPermitted = allowTransactional;
    const QString trace = traceId.value_or(newConnectTraceId());
    QElapsedTimer elapsed;
    elapsed.start();

    bool ok = false;
    try {
        ok = co_await connect(node, generation, sessionId, isRecovery, routeMode, trace);
    } catch (...) {
        core.releaseConnectionLock();
        throw;
    }
    const NodeSwitchResult result = m_lastSwitchResult.value_or(NodeSwitchResult { ok, !ok, std::nullopt, false, false });
    ConnectionErrorState& errors = m_n.errors ? *m_n.errors : ConnectionErrorState::instance();
    if (ok) {
        errors.markConnected();
        core.startSystemProxyWatchdog();
        core.startMirelStatusPoll();
    } else {
        if (m_n.reportEntryFailure)
            m_n.reportEntryFailure(
                EntryFailureReport { node, core.queryCoreBinaryVersion(), m_connectingNode, QStringLiteral("connect_failed"),
                    storedTunnelModeText(core.effectiveTunnelMode()), trace, elapsed.elapsed(), core.lastError().value_or(QString()) });
        errors.record(core.lastError().value_or(QString()), {}, node.name());
    }
    core.releaseConnectionLock();
    co_return result;
}

bool ConnectSequence::supportsTunRuleRouting()
{
    KilnCoreService& core = *m_n.core;
    if (!core.bindings().isInitialized())
        return false;
    return RoutingCapability::parse(core.kernelCapabilities(true)).tunRuleRoutingSupported;
}

QCoro::Task<bool> ConnectSequence::connect(ServerNode node, int lifecycleGeneration, std::optional<QString> sessionId, bool isRecovery,
    std::optional<RouteMode> routeMode, QString traceId, std::optional<TunnelMode> forcedMode)
{
    KilnCoreService& core = *m_n.core;
    m_retryAsSystemProxy = false;
    m_connectingNode.reset();
    ConnectGate gate = ConnectGate::forService(core);
    const bool settled = co_await gate.ensurePriorCleanupSettled();
    if (!settled)
        co_return false;
    core.setLastError(std::nullopt);
    core.markSystemProxyHealthy();

    const TunnelMode mode = forcedMode.value_or(core.effectiveTunnelMode());
    const RouteMode previous = core.requestedRouteMode();
    RouteMode requested = routeMode.value_or(previous);
    if (!supportsTunRuleRouting() && mode == TunnelMode::tun && requested == RouteMode::rule) {
        requested = RouteMode::global;
        appLog(QStringLiteral("[KilnCore] TUN rule mode requested but unsupported by the loaded kernel; falling back to global mode"));
    }
    core.setRequestedRouteMode(requested);

    if (core.connected() && !isRecovery && requested == previous && m_n.lanes) {
        Future<std::optional<NodeSwitchResult>> switching = m_n.lanes->switchNodeViaLanes(node, core.connectGeneration(), sessionId, mode);
        const std::optional<NodeSwitchResult> inPlace = co_await switching;
        if (inPlace) {
            m_lastSwitchResult = *inPlace;
            appLog(QStringLiteral("[KilnCore] connect(): lane split node switch handled targetActivated=")
                + (inPlace->ok ? QStringLiteral("true") : QStringLiteral("false")));
            co_return inPlace->ok;
        }
    }
    if (core.connected() && !isRecovery && requested == previous && m_n.egress) {
        QCoro::Task<std::optional<bool>> trying = trySwitchTransactional(node, sessionId, mode);
        const std::optional<bool> handled = co_await std::move(trying);
        if (handled)
            co_return *handled;
    }
    if (core.connected() && !isRecovery && requested == previous && mode == TunnelMode::tun && m_n.tun) {
        Future<bool> swapping = toFuture(m_n.tun->inPlaceSwitch().fastTunSwap(node, lifecycleGeneration, sessionId));
        const bool swapped = co_await swapping;
        if (swapped) {
            m_lastSwitchResult = NodeSwitchResult { true, false, std::nullopt, false, false };
            co_return true;
        }
    }
    if (core.connected()) {
        const bool restarted = co_await restartRunningSession(mode, requested, previous);
        if (!restarted)
            co_return false;
    }
    bool started = false;
    std::exception_ptr failure;
    try {
        started = co_await freshStart(node, lifecycleGeneration, sessionId, isRecovery, requested, mode);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const bool failed = co_await failConnect(failure);
        co_return failed;
    }
    if (m_retryAsSystemProxy) {
        // Never recurses further: the nested connect is not in TUN mode.
        const bool fellBack
            = co_await connect(node, lifecycleGeneration, sessionId, isRecovery, routeMode, traceId, TunnelMode::systemProxy);
        if (fellBack)
            m_lastSwitchResult
                = NodeSwitchResult::withWarning(QStringLiteral("TUN could not start. Connected through System Proxy instead; "
                                                               "apps that ignore the system proxy may need 127.0.0.1:%1 "
                                                               "configured manually.")
                                                    .arg(core.httpPort()));
        co_return fellBack;
    }
    co_return started;
}

QCoro::Task<std::optional<bool>> ConnectSequence::trySwitchTransactional(ServerNode node, std::optional<QString> sessionId, TunnelMode mode)
{
    // The lanes' own switch comes first; while a lane plan is active, or a lane swap left the
    // core's outbounds unknown, only a restart may change the egress.
    if (m_n.core->neighbours().egress && m_n.core->neighbours().egress->activeLanePlan())
        co_return std::nullopt;
    if (m_n.lanes && m_n.lanes->laneStateUnknown())
        co_return std::nullopt;
    const QString operationId = QStringLiteral("switch-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    Future<std::optional<NodeSwitchResult>> switching
        = m_n.egress->switchNodeTransactional(std::move(node), m_transactionalPermitted, std::move(sessionId), operationId, mode);
    const std::optional<NodeSwitchResult> result = co_await switching;
    if (!result)
        co_return std::nullopt;
    m_lastSwitchResult = *result;
    appLog(QStringLiteral("[KilnCore] connect(): transactional in-place switch handled targetActivated=")
        + (result->ok ? QStringLiteral("true") : QStringLiteral("false")));
    co_return result->ok;
}

QCoro::Task<bool> ConnectSequence::restartRunningSession(TunnelMode mode, RouteMode requested, RouteMode previous)
{
    // No in-place switch applied: the running session is torn down before the new start.
    KilnCoreService& core = *m_n.core;
    appLog(QStringLiteral("[KilnCore] connect() requested while core is already running; disconnecting current session first (in-place "
                          "swap not applicable)"));
    const Duration budget = mode == TunnelMode::tun ? Duration(30000) : Duration(15000);
    // The full disconnect: the session's timers and monitors stop before the teardown, and
    // its 5 s wait hands a slow teardown to the settle wait below.
    Future<bool> down = DisconnectSequence(core, m_clock).disconnect(QStringLiteral("connect"));
    const bool stopped = co_await down;
    ConnectGate gate = ConnectGate::forService(core);
    Future<bool> settling = ConnectGate::settleAfterTeardown(
        stopped, [&gate, budget] { return gate.awaitCleanupConfirmed(budget); },
        [&gate, budget] { return gate.awaitCleanupSettled(budget); });
    const bool settled = co_await settling;
    if (settled)
        co_return true;
    core.setLastError(QStringLiteral("The tunnel was stopped to apply the new routing mode but is still shutting down, so it could not be "
                                     "restarted yet. The new mode is kept; reconnect in a few seconds."));
    appLog(QStringLiteral("[KilnCore] Mode-switch restart aborted after teardown was already dispatched: previous session did not stop "
                          "cleanly. Keeping requested routeMode=%1 (previous=%2); the tunnel stays down until cleanup settles.")
               .arg(routeModeName(requested), routeModeName(previous)));
    co_return false;
}

QCoro::Task<bool> ConnectSequence::lockLocalPorts(const LocalProxySettings& settings)
{
    KilnCoreService& core = *m_n.core;
    QList<int> ports { settings.httpPort };
    if (settings.socksEnabled && !ports.contains(settings.socksPort))
        ports.append(settings.socksPort);
    QList<int> taken = takenPorts(ports);
    if (!taken.isEmpty()) {
        if (core.bindings().isInitialized() && core.bindings().isRunning()) {
            appLog(QStringLiteral("[KilnCore] Port pre-check failed and kernel still reports running — reclaiming orphaned engine to "
                                  "release bound listener ports"));
            ConnectGate gate = ConnectGate::forService(core);
            const bool settled = co_await gate.ensurePriorCleanupSettled();
            if (!settled)
                co_return false;
        } else {
            appLog(QStringLiteral("[KilnCore] Port pre-check failed, waiting 1s for release..."));
            co_await delay(m_clock, Duration(1000));
        }
        taken = takenPorts(ports);
    }
    if (!taken.isEmpty()) {
        core.setLastError(QStringLiteral("Local proxy port already in use: ") + joinPorts(taken)
            + QStringLiteral(". Close the conflicting app or change the port in Settings → Local Proxy."));
        appLog(QStringLiteral("[KilnCore] Port conflict: requested SOCKS=%1 HTTP=%2, occupied=[%3]. Refusing to start (strict binding).")
                   .arg(settings.socksEnabled ? QString::number(settings.socksPort) : QStringLiteral("disabled"))
                   .arg(settings.httpPort)
                   .arg(joinPorts(taken)));
        co_return false;
    }
    core.lockListenerPorts(settings.socksPort, settings.httpPort);
    appLog(QStringLiteral("[KilnCore] Local proxy ports locked - SOCKS: %1, HTTP: %2").arg(settings.socksPort).arg(settings.httpPort));
    co_return true;
}

QCoro::Task<void> ConnectSequence::stopAfterFailedStart()
{
    KilnCoreService& core = *m_n.core;
    Future<int> stopping = core.awaitNativeStop();
    co_await stopping;
    core.stopCoreLogBridge();
}

QCoro::Task<bool> ConnectSequence::freshStart(
    ServerNode node, int lifecycleGeneration, std::optional<QString> sessionId, bool isRecovery, RouteMode routeMode, TunnelMode mode)
{
    KilnCoreService& core = *m_n.core;
    KilnFfiBindings& bindings = core.bindings();
    QElapsedTimer total;
    total.start();
    const bool initialized = co_await core.ensureInitialized();
    if (!initialized)
        co_return false;
    ConnectGate gate = ConnectGate::forService(core);
    const bool settled = co_await gate.ensurePriorCleanupSettled();
    if (!settled)
        co_return false;
    if (bindings.isInitialized() && bindings.isRunning() && !core.connected()) {
        appLog(QStringLiteral("[KilnCore] connect(): kernel still reports running while client is idle (_isRunning=false); scheduling the "
                              "same ordered fail-closed cleanup before port pre-check"));
        core.setCleanupPending(true);
        spawn(core.runDisconnectCleanup(), QStringLiteral("idle-engine cleanup"));
        core.setLastError(QStringLiteral("The previous tunnel runtime could not be confirmed stopped. Please wait and retry."));
        co_return false;
    }
    appLog(
        QStringLiteral("[KilnCore] connect() start: node=%1 %2, routeMode=%3, requestedTunnelMode=%4, resolvedTunnelMode=%5")
            .arg(node.name(), endpoint(node), routeModeName(routeMode), tunnelModeText(core.effectiveTunnelMode()), tunnelModeText(mode)));

    core.subscribeMirel();
    const LocalProxySettings ports = m_n.localProxy ? m_n.localProxy() : LocalProxySettings {};
    const bool locked = co_await lockLocalPorts(ports);
    if (!locked)
        co_return false;

    std::optional<AirportRuleSnapshot> rules;
    if (m_n.rulesForConnect)
        rules = co_await m_n.rulesForConnect();

    // The node to dial: its entry pool's member in use when a pool serves it.
    ServerNode dialNode = node;
    if (m_n.mapNodeToEntry) {
        Future<ServerNode> mapping = m_n.mapNodeToEntry(node);
        dialNode = co_await mapping;
    }
    if (m_n.resetLaneRecords)
        m_n.resetLaneRecords();
    TunPreparation tunPreparation;
    if (mode == TunnelMode::tun) {
        tunPreparation = co_await prepareTun(dialNode);
        if (!tunPreparation.dialNode)
            co_return false;
        dialNode = *tunPreparation.dialNode;
    }

    std::optional<LaneConnectPlan> lanes;
    if (m_n.lanes) {
        lanes = m_n.lanes->planConnect(dialNode, mode);
        if (lanes->decision.dedicatedNode)
            dialNode = *lanes->decision.dedicatedNode;
    }
    const std::optional<Json> capabilities = core.kernelCapabilities(false, false);
    m_connectingNode = dialNode;
    Future<ProxyConfigBuildResult> building
        = m_n.buildConfig(dialNode, capabilities, sessionId, rules, lanes ? lanes->decision.plan : std::nullopt);
    const ProxyConfigBuildResult config = co_await building;
    appLog(QStringLiteral("[KilnCore] Node: ") + endpoint(node)
        + (dialNode.server() != node.server() ? QStringLiteral(" -> ") + dialNode.server() + QLatin1Char(':')
                    + QString::number(dialNode.port()) + QStringLiteral(" for desktop TUN")
                                              : QString()));

    Future<void> logging
        = core.syncCoreFileLogging(m_n.core->neighbours().secureLogger && m_n.core->neighbours().secureLogger->isActive(), false);
    co_await logging;
    if (bindings.exports().zyn_set_udp_fail_loud) {
        const int rc = bindings.setUdpFailLoud(ports.udpFailLoud);
        if (rc != 0)
            appLog(QStringLiteral(
                "[KilnCore] setUdpFailLoud(%1) returned %2 — engine may already be running; continuing with previous kernel policy")
                       .arg(ports.udpFailLoud ? QStringLiteral("true") : QStringLiteral("false"))
                       .arg(rc));
    }

    KilnCoreService::sweepStaleCoreConfigFiles(core.neighbours().paths.tempDir);
    QElapsedTimer startTimer;
    startTimer.start();
    qint64 code = 0;
    bool timedOut = false;
    try {
        Future<qint64> starting = withTimeout(bindings.start(config.document), Duration(30000), m_clock);
        code = co_await starting;
    } catch (const TimeoutError&) {
        timedOut = true;
    }
    if (timedOut) {
        appLog(QStringLiteral(
            "[KilnCore] zyn_begin timed out after 30s — core may be stuck in REALITY handshake retry against unreachable node"));
        core.recordCoreFailure(QStringLiteral("core_start_timeout"),
            QStringLiteral("Kiln core start() hung past 30s for ") + endpoint(node)
                + QStringLiteral(" (likely server-side REALITY rejection or network blackhole)"));
        co_await stopAfterFailedStart();
        core.setLastError(QStringLiteral("Connection timed out after 30s. The selected node may be unreachable — try another node."));
        co_return false;
    }
    appLog(QStringLiteral("[KilnCore.bench] zyn_begin duration_ms=%1 result=%2 protocol=%3")
               .arg(startTimer.elapsed())
               .arg(code)
               .arg(node.protocol()));
    if (code != 0) {
        const std::optional<QString> coreError = bindings.lastError();
        const std::optional<QString> bucket = CoreFailureTexts::vantrelConfigErrorCode(coreError);
        appLog(QStringLiteral("[KilnCore] Kiln core start() returned %1").arg(code)
            + (coreError ? QStringLiteral(" | core_error=") + redactSensitive(*coreError) : QString())
            + (bucket ? QStringLiteral(" | bucket=") + *bucket : QString()));
        if (bindings.isRunning())
            co_await stopAfterFailedStart();
        else
            core.stopCoreLogBridge();
        core.recordCoreFailure(QStringLiteral("core_start_failed"),
            QStringLiteral("Kiln core start() returned %1 for %2").arg(code).arg(endpoint(node))
                + (coreError ? QStringLiteral(" | core_error=") + *coreError : QString()),
            coreError);
        core.setLastError(
            classifyStartupFailure(coreError, QStringLiteral("Kiln core start failed (code: %1)").arg(code), core.runtimeStatus()));
        co_return false;
    }

    if (m_n.replayBundles) {
        BundleReplayOutcome replay;
        try {
            const Future<BundleReplayOutcome> replaying
                = m_n.replayBundles(node.server() + QLatin1Char(':') + QString::number(node.port()));
            replay = co_await replaying;
        } catch (...) {
            replay = BundleReplayOutcome { false, false, QStringLiteral("Bundle runtime state could not be restored before connection") };
        }
        if (!replay.proceed) {
            co_await stopAfterFailedStart();
            if (!replay.killSwitchEngaged)
                core.recordCoreFailure(QStringLiteral("bundle_recovery_failed"), replay.failureText);
            core.setLastError(replay.failureText);
            co_return false;
        }
    }

    const QList<InboundListener> listeners = core.inboundListeners();
    core.recordInboundListeners(listeners);
    if (listeners.isEmpty()) {
        appLog(QStringLiteral("[KilnCore] No inbound_family block from kernel (pre-v2.17.18 or empty active_listeners) - falling back to "
                              "hardcoded [SOCKS=%1, HTTP=%2] for health check")
                   .arg(ports.socksPort)
                   .arg(ports.httpPort));
    } else {
        QStringList described;
        for (const InboundListener& l : listeners)
            described.append(QStringLiteral("%1@%2:%3(%4)").arg(l.tag, l.addr).arg(l.port).arg(l.protocol));
        appLog(QStringLiteral("[KilnCore] Discovered %1 active inbound listener(s): %2")
                   .arg(listeners.size())
                   .arg(described.join(QStringLiteral(", "))));
    }
    const QList<int> required = core.localProxyPorts();
    const QList<int> optional = core.requiredListenerPorts(listeners);
    std::optional<Future<bool>> tunStart;
    if (mode == TunnelMode::tun) {
        // The adapter comes up while the listeners are checked.
        core.beginTunStart();
        tunStart = startTun(dialNode, lifecycleGeneration, tunPreparation,
            config.laneSplit ? std::optional<ServerNode>(config.laneSplit->node) : std::nullopt);
    }
    Future<bool> checking = CoreHealthCheck::forService(core).run(required, optional);
    const bool healthy = co_await checking;
    if (!healthy) {
        if (tunStart) {
            try {
                co_await *tunStart;
            } catch (...) {
            }
        }
        const std::optional<Json> status = core.runtimeStatus();
        const std::optional<QString> coreError = bindings.lastError();
        appLog(QStringLiteral("[KilnCore] Health check failed, stopping core"));
        // The desktop's networking goes back before the core stops, in every mode.
        if (m_n.teardownDesktopNetworking) {
            std::exception_ptr teardownError;
            try {
                Future<void> teardown
                    = m_n.teardownDesktopNetworking(mode, core.nativeTunActive(), OwnedPorts { ports.httpPort, ports.socksPort });
                co_await teardown;
            } catch (...) {
                teardownError = std::current_exception();
            }
            if (teardownError)
                appLog(QStringLiteral("[KilnCore] Health-check desktop teardown failed: ") + describeException(teardownError));
        }
        co_await stopAfterFailedStart();
        if (tunStart)
            abandonTunSession();
        core.recordCoreFailure(QStringLiteral("health_check_failed"),
            QStringLiteral(
                "Core health check failed on required ports [%1] (optional candidates [%2]) after 10s. Protocol: %3, Address: %4:%5")
                .arg(joinPorts(required), joinPorts(optional), node.protocol(), node.server())
                .arg(node.port()));
        core.setLastError(classifyStartupFailure(coreError, QStringLiteral("Core health check failed or startup timed out"), status));
        co_return false;
    }

    const KilnCoreService::StartedSession session { mode == TunnelMode::tun ? dialNode : node, dialNode, sessionId, mode, isRecovery };
    core.adoptStartedSession(session);
    if (mode == TunnelMode::tun) {
        appLog(QStringLiteral("[KilnCore] connect() using desktop native TUN path"));
        const bool up = co_await finishTunStart(*tunStart);
        if (!up)
            co_return false;
    } else if (mode == TunnelMode::proxyOnly) {
        appLog(QStringLiteral("[KilnCore] connect() using proxy-only path (local listeners up; no system proxy injection)"));
    } else {
        appLog(QStringLiteral("[KilnCore] connect() using system proxy path"));
        co_await enableSystemProxy(ports.httpPort, ports.socksPort);
    }
    // Proxied HTTP of the latency test (the tools page's speed test) goes to this listener.
    LatencyTest::instance().setHttpPort(ports.httpPort);
    core.markConnected(routeMode, config.chainExitUsed, config.document);
    if (lanes)
        m_n.lanes->afterConnect(dialNode, node, *lanes, config.laneSplit);
    if (mode == TunnelMode::tun)
        core.startMemoryWatchdog(node);
    else
        core.stopMemoryWatchdog();
    if (!core.kernelCapabilities(false, false))
        appLog(QStringLiteral("[KilnCore] Post-start capability refresh unavailable"));
    refreshRoutingViews();
    appLog(QStringLiteral("[KilnCore] Connected successfully via Kiln FFI (total %1ms)").arg(total.elapsed()));
    co_return true;
}

QCoro::Task<void> ConnectSequence::enableSystemProxy(int httpPort, int socksPort)
{
    KilnCoreService& core = *m_n.core;
    std::exception_ptr failure;
    try {
        if (!m_n.enableSystemProxy)
            throw AppError(QStringLiteral("system_proxy"), QStringLiteral("no system proxy back-end on this desktop"));
        Future<void> enabling = m_n.enableSystemProxy(OwnedPorts { httpPort, socksPort });
        co_await enabling;
        core.markSystemProxyHealthy();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // The listeners stay up: a connection without the system proxy is a degraded success.
    const QString error = describeException(failure);
    appLog(QStringLiteral("[KilnCore] System proxy injection failed: %1. Treating as degraded-success. http_port=%2 socks_port=%3")
               .arg(error)
               .arg(httpPort)
               .arg(socksPort));
    if (m_n.journal)
        m_n.journal(QStringLiteral("proxy-inject"),
            QStringLiteral("System proxy injection failed: %1 (degraded-success; http_port=%2 socks_port=%3)")
                .arg(error)
                .arg(httpPort)
                .arg(socksPort));
    core.markSystemProxyDegraded(shortErrorText(error));
}

QCoro::Task<bool> ConnectSequence::failConnect(std::exception_ptr error)
{
    KilnCoreService& core = *m_n.core;
    const QString text = describeException(error);
    appLog(QStringLiteral("[KilnCore] Connect error: ") + redactSensitive(text));
    core.cancelSessionTimers();
    core.stopMirelStatusPoll();
    std::optional<Json> status;
    std::optional<QString> coreError;
    if (core.bindings().isInitialized()) {
        status = core.runtimeStatus();
        coreError = core.bindings().lastError();
    }
    try {
        Future<CleanupOutcome> cleanup = withTimeout(core.runDisconnectCleanup(), Duration(5000), m_clock);
        const CleanupOutcome outcome = co_await cleanup;
        if (!outcome.networkingStopped || !outcome.coreStopped)
            appLog(QStringLiteral("[KilnCore] Connect-failure cleanup was not confirmed; retaining fail-closed state"));
    } catch (const TimeoutError&) {
        appLog(QStringLiteral("[KilnCore] Connect-failure cleanup is still running; retaining the operation and blocking reconnect"));
    }
    core.stopMemoryWatchdog();
    core.dropFailedSession();
    try {
        std::rethrow_exception(error);
    } catch (const RoutingRegexUnsupported& e) {
        core.setLastError(e.message());
    } catch (const ChainProxyError& e) {
        core.setLastError(e.text());
    } catch (...) {
        core.setLastError(classifyStartupFailure(coreError, QStringLiteral("Connection failed: ") + text, status));
    }
    co_return false;
}
