#pragma once

// The process-wide handle on the native core: whether it is bound and initialised, the
// tunnel's flags and their change signals, the modes and ports in force, the native work
// that outlived its callers, the runtime monitors and the cached documents of the core.
// The session's state (the connection, the monitors, the desktop network, the lanes and the
// traffic counters) is private: the connection lifecycle, system proxy and TUN and the entry
// pool read it through the getters and change it through the narrow operations below, each
// of which keeps its part of the state consistent. Where their own state has a type of
// theirs (lane plans, lane health, proxy snapshots, the egress recovery), it lives behind
// their port.
//
// Threads: main thread only; every field is read and written there, native calls that
// block run in workers. Signals are emitted synchronously on each change:
// connectedChanged when a connect succeeds (true), when the disconnected state is
// finalised and just before a crash-recovery reconnect (false); the other three flags' on
// every change of their flag; currentNodeChanged whenever the current node is set, changes or
// is cleared; systemProxyDegradedChanged when the system proxy becomes degraded or healthy.

#include "app/core/cleanup_outcome.h"
#include "app/core/core_fault_watcher.h"
#include "app/core/core_log_bridge.h"
#include "app/core/inbound_listener.h"
#include "app/core/kiln_core_neighbours.h"
#include "app/core/node_switch_result.h"
#include "app/core/retained_operation.h"
#include "app/core/route_mode.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/runtime/serial_lock.h"
#include "app/storage/settings_types.h"

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <memory>
#include <optional>
#include <random>
#include <utility>

class CoredTrafficRate;
// Types of the configuration build, which sits above the core service (buildProxyConfig).
struct AirportRuleSnapshot;
struct LaneSplitPlan;
struct ProxyConfigBuildResult;

class KilnCoreService : public QObject {
    Q_OBJECT
public:
    // The runtime contract version this client implements.
    static constexpr int kClientContractVersion = 3;

    KilnCoreService(KilnCoreNeighbours neighbours, CoredTrafficRate* trafficRate, QObject* parent = nullptr);
    ~KilnCoreService() override;

    // The process's service, created on first use over the neighbours start-up installed;
    // throws a state error when none were installed.
    static KilnCoreService& instance();
    // Installed once, before the first use of instance().
    static void setProcessNeighbours(KilnCoreNeighbours (*make)());

    KilnFfiBindings& bindings() const { return *m_n.bindings; }
    const KilnCoreNeighbours& neighbours() const { return m_n; }
    // The connection lifecycle installs its probe, recovery and disconnect once it exists.
    void setConnectionPort(std::shared_ptr<CoreConnectionPort> port) { m_n.connection = std::move(port); }

    // --- Flags (this subsystem) ----------------------------------------------------------

    bool initialized() const { return m_initialized; }
    bool connected() const { return m_connected; }
    bool cleanupPending() const { return m_cleanupPending; }
    bool failClosed() const { return m_failClosed; }
    bool connecting() const { return m_connecting; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    void setLastError(std::optional<QString> text) { m_lastError = std::move(text); }
    // Set by markConnected and cleared by finalizeDisconnected; publishes the change.
    void setConnected(bool connected);
    void setConnecting(bool connecting);
    // Tells the listeners the tunnel is (not) up without changing the flag: crash recovery
    // leaves the connected look before it reconnects over the old session.
    void publishConnected(bool connected) { emit connectedChanged(connected); }
    void setFailClosed(bool failClosed);
    void clearFailClosed(const QString& reason);
    bool ffiLoaded() const;

    // Waits while another holder exists, then holds the lock.
    Future<void> acquireConnectionLock();
    void releaseConnectionLock();
    bool connectionLockHeld() const { return m_connectionLock.has_value(); }
    // Completes when the current holder releases the lock (at once when none holds it).
    Future<void> connectionLockReleased() const { return m_connectionLock ? m_connectionLock->future() : Future<void>::ready(); }

    // --- Initialisation, versions ---------------------------------------------------------

    // Binds and sets up the core once; a second caller joins the run in flight.
    Future<bool> ensureInitialized();
    Future<std::optional<AccountScope>> resolveAccountScope();
    std::optional<QString> coreVersion() const;
    static std::optional<QString> coreVersionOf(const std::optional<Json>& document);
    std::optional<QString> queryCoreBinaryVersion();
    const QString& coreLogPath() const { return m_logBridge.logPath(); }

    // --- Runtime status and contract -----------------------------------------------------

    std::optional<Json> runtimeStatus();
    void checkRuntimeContract(const Json& document, const QString& source, bool force = false);
    // {"protocol", "route_mode", "tunnel_mode", "tunnel_running"} for crash records.
    Json runtimeModeSnapshot() const;

    // --- Node dial rewrites and the restored selection -------------------------------------

    // The node rewritten to dial resolvedAddress (nodeWithResolvedDialAddress), recorded in the
    // pre-resolved dial table under resolvedAddress "|" port. A refused rewrite records nothing.
    ServerNode withResolvedDialAddress(const ServerNode& node, const QString& resolvedAddress, const QStringList& bypassAddresses);
    // The start-up egress recovery completed for this session generation and this airport.
    bool selectionRestored() const;

    // --- Capabilities --------------------------------------------------------------------

    std::optional<Json> kernelCapabilities(bool log = false, bool fallbackToCached = true);
    QList<InboundListener> inboundListeners();
    std::optional<QString> tlsClientHelloSpecs() const;
    std::optional<QString> h2Profiles() const;

    // --- Operations its neighbours carry out -----------------------------------------------

    // The liveness probe of the connected node; started without waiting.
    void probeLiveness() { m_n.connection->probeLiveness(); }
    // Crash recovery after the engine stopped or the TUN data plane failed.
    void recoverFromCoreFailure(const QString& trigger, const std::optional<QString>& detail, bool report)
    {
        m_n.connection->recoverFromCoreFailure(trigger, detail, report);
    }
    Future<void> disconnectByUser() { return m_n.connection->disconnectByUser(); }
    Future<void> restoreSystemProxy() { return m_n.network->restoreSystemProxy(); }
    // The active lane plan's routing inputs, or none.
    std::optional<Json> activeLanePlan() const { return m_n.egress->activeLanePlan(); }
    Future<bool> reportMirelEntryQuality() { return m_n.egress->reportMirelEntryQuality(); }

    // --- Monitors ------------------------------------------------------------------------

    void startRuntimeMonitors();
    void cancelSessionTimers();
    void scheduleImmediateRuntimeCheck();
    void expediteLivenessProbe();
    // Healthy only when polling, loaded, connected, unlocked, not recovering, running and,
    // with native TUN, its data plane fine; starts crash recovery when the engine stopped
    // or the data plane failed.
    Future<bool> checkRuntimeHealth();
    void startMemoryWatchdog(const ServerNode& node);
    void stopMemoryWatchdog();
    void checkTunMemory(const ServerNode& node);
    void startMirelStatusPoll();
    void stopMirelStatusPoll();
    // Early in every connect, before the local ports are checked; only logs.
    void subscribeMirel() { m_n.egress->subscribeMirel(); }
    // After every successful connect: the system proxy watchdog starts over for a
    // system-proxy session and stays stopped for the other modes.
    void startSystemProxyWatchdog() { m_n.network->startSystemProxyWatchdog(); }
    void stopLaneMonitor();
    // The delay before the next quality report.
    Duration mirelDelay(bool firstRun);
    CoreFaultWatcher* coreFaultWatcher() const { return m_coreFaultWatcher.get(); }

    // --- Core log bridge and flows -------------------------------------------------------

    Future<void> syncCoreFileLogging(bool enabled, bool restart);
    void startCoreLogBridge(bool restart) { m_logBridge.start(restart); }
    void stopCoreLogBridge() { m_logBridge.stop(); }
    Future<void> bridgeCoreLog() { return m_logBridge.pass(); }
    CoreLogBridge& logBridge() { return m_logBridge; }
    void checkFakeIpCollision(const QString& line);
    static std::optional<QString> fakeIpAnswerAddress(const QString& line);
    std::optional<QString> recentFlowsJson(int limit);
    Future<std::optional<QString>> fetchRecentFlowsJson(int limit);
    std::optional<QString> pendingFlowRecords(int limit = 200);
    bool acknowledgeUploadedFlows(const QStringList& keys);
    // The flow uploader's two callbacks.
    std::optional<QString> pendingFlowsJson(int limit = 200) { return pendingFlowRecords(limit); }
    bool acknowledgeFlows(const QStringList& keys) { return acknowledgeUploadedFlows(keys); }

    // --- Traffic, routing reload, start-up recovery ---------------------------------------

    // (download, upload) in MiB/s.
    std::pair<double, double> trafficRates();
    void resetTrafficBaseline();
    Future<bool> applyRoutingUpdate();
    // The rule screens' request: a routing reload in place, coalesced with one in flight.
    Future<bool> requestRoutingReload() { return applyRoutingUpdate(); }
    // The routing port's records of the user's rule sets; none when nothing routes. A failure
    // passes on.
    Future<std::optional<Json>> ruleSubscriptionSnapshot();
    // The configuration text of a connect: the settings, LAN credentials, rule sets and chain
    // exit gathered here, the document built on a worker. Defined with the configuration build
    // (app/nodes/config/proxy_config_request.cpp), which sits above the core service and owns
    // the types of its inputs and result.
    Future<ProxyConfigBuildResult> buildProxyConfig(ServerNode node, std::optional<Json> capabilities,
        std::optional<QString> connectionSessionId, std::optional<LaneSplitPlan> laneSplit,
        std::optional<AirportRuleSnapshot> airportRules);
    Future<void> recoverDesktopNetworkState();
    // Deletes the "zyn_cfg_" files of directory (not recursing, never following a link).
    static void sweepStaleCoreConfigFiles(const QString& directory);
    Future<std::optional<Json>> takePendingTunReconnect(std::function<bool()> stillWanted);
    QString controlPlaneFingerprint() const;
    static Json deepCopyJson(const Json& object);

    // --- Start-up failures and ports -----------------------------------------------------

    void recordCoreFailure(const QString& failureType, const QString& message, const std::optional<QString>& lastError = std::nullopt);
    QList<int> requiredListenerPorts(const QList<InboundListener>& listeners) const;
    QList<int> localProxyPorts() const;
    // The transactional egress enqueue refusal: printed to the console, answered false.
    static bool rejectTransactionalEgressEnqueue(const QString& reason);

    // --- Disconnect cleanup --------------------------------------------------------------

    Future<CleanupOutcome> runDisconnectCleanup();
    // The ordered teardown runDisconnectCleanup runs in its slot.
    Future<CleanupOutcome> disconnectTeardown();
    void setCleanupPending(bool pending);
    void scheduleCleanupRetry();
    void finalizeDisconnected();
    Future<int> stopCore();
    // stopCore with a 5 s wait; -1 when the wait ran out (the stop stays retained) or it failed.
    Future<int> awaitNativeStop();
    void resetTunBypassState();
    bool nativeStopRetained() const { return m_nativeStopSlot.isRunning(); }
    bool cleanupRunning() const { return m_cleanupSlot.isRunning(); }
    // The operations later callers join, while they run.
    std::optional<Future<CleanupOutcome>> retainedCleanup() const { return m_cleanupSlot.current(); }
    std::optional<Future<int>> retainedNativeStop() const { return m_nativeStopSlot.current(); }
    // The tunnel-mode setting (system proxy when there is none).
    TunnelMode effectiveTunnelMode() const;
    bool cleanupRetryArmed() const { return m_cleanupRetryTimer.isActive(); }

    // --- The connection (the connection lifecycle changes it) -----------------------------

    RouteMode requestedRouteMode() const { return m_connection.requestedRouteMode; }
    RouteMode appliedRouteMode() const { return m_connection.appliedRouteMode; }
    TunnelMode tunnelMode() const { return m_connection.tunnelMode; }
    bool chainExitActive() const { return m_connection.chainExitActive; }
    const std::optional<Json>& acceptedRoutingSnapshot() const { return m_connection.acceptedRoutingSnapshot; }
    const std::optional<QString>& activeConfigJson() const { return m_connection.activeConfigJson; }
    int socksPort() const { return m_connection.socksPort; }
    int httpPort() const { return m_connection.httpPort; }
    const std::optional<ServerNode>& currentNode() const { return m_connection.currentNode; }
    const std::optional<ServerNode>& dialNode() const { return m_connection.dialNode; }
    const std::optional<ServerNode>& lastRequestedNode() const { return m_connection.lastRequestedNode; }
    const std::optional<QString>& currentNodeKey() const { return m_connection.currentNodeKey; }
    const std::optional<QString>& connectionSessionId() const { return m_connection.connectionSessionId; }
    int recoveryAttempts() const { return m_connection.recoveryAttempts; }
    int connectGeneration() const { return m_connection.connectGeneration; }
    const QString& activeOutboundTag() const { return m_connection.activeOutboundTag; }
    const QList<InboundListener>& activeInboundListeners() const { return m_connection.activeInboundListeners; }
    bool recoveryInProgress() const { return m_connection.recoveryInProgress; }
    bool unexpectedStopReported() const { return m_connection.unexpectedStopReported; }

    // A user connect begins: connectGeneration + 1 (older recovery work goes stale), the node
    // is kept for crash recovery and the reconnecting state ends.
    void beginUserConnect(const ServerNode& node);
    // A user disconnect begins: connectGeneration + 1, the fail-closed hold and the
    // reconnecting state end.
    void beginUserDisconnect();
    // The route mode the connect in progress asks for (after the TUN fallback).
    void setRequestedRouteMode(RouteMode mode) { m_connection.requestedRouteMode = mode; }
    // The configured ports, once found free.
    void lockListenerPorts(int socksPort, int httpPort);
    void recordInboundListeners(QList<InboundListener> listeners) { m_connection.activeInboundListeners = std::move(listeners); }
    // The desktop TUN start: the mode is TUN while the adapter comes up beside the health
    // check; a start that is abandoned leaves it; markTunActive once the adapter carries traffic.
    void beginTunStart() { m_connection.tunnelMode = TunnelMode::tun; }
    void abandonTunStart() { m_connection.tunnelMode = TunnelMode::systemProxy; }
    void markTunActive() { m_network.nativeTunActive = true; }

    struct StartedSession {
        ServerNode currentNode; // the dialled node in TUN mode, else the requested one
        ServerNode dialNode;
        std::optional<QString> sessionId;
        TunnelMode tunnelMode = TunnelMode::systemProxy;
        bool recovery = false;
    };
    // The core answers on its listeners: the session's nodes and id, the primary outbound,
    // for an ordinary connect a fresh recovery budget and the reconnecting state ended; the
    // fail-closed hold ends, the traffic baseline and the runtime monitors start over and
    // the tunnel mode is the session's.
    void adoptStartedSession(const StartedSession& session);
    // The tunnel carries traffic with this configuration: the applied route mode, the chain
    // exit and the document are the session's, the unexpected-stop report is re-armed, the
    // last error cleared, and connected is published.
    void markConnected(RouteMode appliedRouteMode, bool chainExitActive, QString configJson);
    // A connect that threw: unless a cleanup is still pending, the session's nodes, id, lane
    // split and accepted routing go; the traffic baseline and the system proxy's degraded
    // state are reset in any case.
    void dropFailedSession();
    // A TUN in-place switch committed: node is the current and the dialled node.
    void adoptSwitchedNode(const ServerNode& node, const QString& sessionId);
    // A lane switch swapped the node in place: the current and dialled nodes, the session id
    // when one was sent, the configuration the core now runs and the primary outbound.
    void adoptLaneSwitch(
        const ServerNode& currentNode, const ServerNode& dialNode, const std::optional<QString>& sessionId, QString configJson);
    // Crash recovery, one run at a time: beginRecoveryRun marks the run and the reconnecting
    // state and answers the run's attempt number; endRecoveryRun ends the run. Once the tunnel is
    // not connected and no run, reconnecting state, connection lock or pending cleanup is
    // left, the session a confirmed teardown kept for the recovery (nodes, session id,
    // attempts) goes as well.
    int beginRecoveryRun();
    void endRecoveryRun();
    // The budget starts over (a fail-closed hold, or a node that answered a probe).
    void refundRecoveryAttempts() { m_connection.recoveryAttempts = 0; }
    void markUnexpectedStopReported() { m_connection.unexpectedStopReported = true; }

    // --- The runtime monitors -------------------------------------------------------------

    int livenessGeneration() const { return m_monitors.livenessGeneration; }
    int livenessFailures() const { return m_monitors.livenessFailures; }
    bool livenessProbeRunning() const { return m_monitors.livenessProbeRunning; }
    const std::optional<QString>& expeditedProbeReason() const { return m_monitors.expeditedProbeReason; }
    bool mirelPollEnabled() const { return m_monitors.mirelPollEnabled; }
    int mirelFailures() const { return m_monitors.mirelFailures; }

    // The liveness probe (connection lifecycle): startLivenessProbe marks one running and
    // answers the monitors' generation; finishLivenessProbe ends it unless the monitors
    // restarted meanwhile.
    int startLivenessProbe();
    void finishLivenessProbe(int generation);
    // The reason a probe was expedited, taken once.
    std::optional<QString> takeExpeditedProbeReason() { return std::exchange(m_monitors.expeditedProbeReason, std::nullopt); }
    // One more consecutive unreachable probe; answers the count.
    int countLivenessFailure() { return ++m_monitors.livenessFailures; }
    void clearLivenessFailures() { m_monitors.livenessFailures = 0; }
    // A new TUN session: the probe schedule and count start over, a probe in flight goes stale.
    void resetLivenessState();

    // --- The desktop network ----------------------------------------------------------------

    bool systemProxyDegraded() const { return m_network.systemProxyDegraded; }
    const std::optional<QString>& systemProxyDegradedReason() const { return m_network.systemProxyDegradedReason; }
    bool nativeTunActive() const { return m_network.nativeTunActive; }
    int memoryOverLimitSamples() const { return m_network.memoryOverLimitSamples; }
    // Pre-resolved dial addresses by resolved address "|" port.
    const QHash<QString, QStringList>& resolvedNodeHosts() const { return m_network.resolvedNodeHosts; }
    const std::optional<QSet<QString>>& tunBypassSet() const { return m_network.tunBypassSet; }
    int tunBypassGeneration() const { return m_network.tunBypassGeneration; }
    const std::optional<QSet<QString>>& latencyBatchBypass() const { return m_network.latencyBatchBypass; }

    // The system proxy points at the listeners, or could not be turned on (reason: the short
    // error text); the degraded flag and its reason change together.
    void markSystemProxyHealthy();
    void markSystemProxyDegraded(const QString& reason);
    // Addresses a latency batch adds to the TUN bypass while it runs, and takes out again
    // (none left: no extension).
    void addLatencyBatchBypass(const QSet<QString>& addresses);
    void removeLatencyBatchBypass(const QSet<QString>& addresses);

    // --- The lanes and the egress -----------------------------------------------------------

    const std::optional<AccountScope>& accountScope() const { return m_lanes.accountScope; }
    // The transactional egress's readiness (egressReady): restoration completed and no debt is
    // known. The egress recovery decides it; selectionRestored adds the session and tenant.
    bool egressReady() const { return m_lanes.startupRecoveryComplete; }
    void markEgressReady(qint64 sessionGeneration, const QString& airportId);
    void clearEgressReady() { m_lanes.startupRecoveryComplete = false; }
    // The scope with which the core's transactional egress was configured or restored.
    void setEgressScope(const AccountScope& scope) { m_lanes.accountScope = scope; }
    qint64 sessionGeneration() const;
    // The tenant identifier, trimmed, or the built-in default tenant.
    QString airportIdOrDefault() const;
    // A transactional switch took effect (or changed nothing): current is the node the session
    // shows, dial the one it dials; the liveness probe starts over and "p0" is the outbound.
    void adoptTransactionalSwitch(const ServerNode& current, const ServerNode& dial, const std::optional<QString>& sessionId);
    int laneMonitorGeneration() const { return m_lanes.laneMonitorGeneration; }
    // Pool kind -> (host, port).
    const QHash<QString, std::pair<QString, int>>& lanePins() const { return m_lanes.lanePins; }

signals:
    void connectedChanged(bool connected);
    void cleanupPendingChanged(bool pending);
    void failClosedChanged(bool failClosed);
    void connectingChanged(bool connecting);
    void currentNodeChanged(const std::optional<ServerNode>& node);
    void systemProxyDegradedChanged(bool degraded);

private:
    // Tests arrange states no operation of this build reaches.
    friend class KilnCoreServicePeer;

    struct ConnectionState {
        RouteMode requestedRouteMode = RouteMode::rule;
        RouteMode appliedRouteMode = RouteMode::rule;
        TunnelMode tunnelMode = TunnelMode::systemProxy;
        bool chainExitActive = false;
        std::optional<Json> acceptedRoutingSnapshot;
        std::optional<QString> activeConfigJson;
        int socksPort = 21080;
        int httpPort = 21081;
        std::optional<ServerNode> currentNode;
        std::optional<ServerNode> dialNode;
        std::optional<ServerNode> plannedDialNode;
        std::optional<ServerNode> lastRequestedNode;
        std::optional<QString> currentNodeKey;
        std::optional<NodeSwitchResult> lastSwitchResult;
        std::optional<QString> connectionSessionId;
        int recoveryAttempts = 0;
        int connectGeneration = 0;
        bool remoteKillSwitchEngaged = false;
        QString activeOutboundTag = QStringLiteral("p0");
        QList<InboundListener> activeInboundListeners;
        bool recoveryInProgress = false;
        bool unexpectedStopReported = false;
    } m_connection;

    struct MonitorState {
        int livenessTickCounter = 0;
        int healthyTickCount = 0;
        std::optional<QString> expeditedProbeReason;
        int livenessFailures = 0;
        bool livenessProbeRunning = false;
        int livenessGeneration = 0;
        bool mirelPollEnabled = false;
        int mirelPollGeneration = 0;
        int mirelFailures = 0;
        bool mirelReportRunning = false;
    } m_monitors;

    struct NetworkState {
        SerialLock networkSerializer;
        bool proxyConnectionsIncomplete = false;
        bool systemProxyDegraded = false;
        std::optional<QString> systemProxyDegradedReason;
        bool nativeTunActive = false;
        int memoryOverLimitSamples = 0;
        bool memoryHardLimitHit = false;
        bool fakeIpCollision = false;
        QHash<QString, QStringList> resolvedNodeHosts;
        std::optional<QSet<QString>> tunBypassSet;
        std::optional<QSet<QString>> tunBypassNodeAddresses;
        std::optional<QSet<QString>> tunBypassControlPlaneAddresses;
        int tunBypassGeneration = 0;
        std::optional<quint64> tunBypassOwner;
        TimerHandle bypassRetryTimer;
        int bypassRetryAttempts = 0;
        std::optional<QSet<QString>> latencyBatchBypass;
    } m_network;

    struct LaneState {
        bool laneSwapUnconfirmed = false;
        bool laneMonitorUnavailable = false;
        QSet<QString> laneDecisionKeys; // host "|" port
        TimerHandle laneMonitorTimer;
        bool laneTickRunning = false;
        int laneMonitorGeneration = 0;
        int laneMonitorTicks = 0;
        QHash<QString, std::pair<QString, int>> lanePins; // pool kind -> (host, port)
        std::optional<AccountScope> accountScope;
        std::optional<QString> startupRecoveryScopeId;
        bool startupRecoveryComplete = false;
        std::optional<qint64> startupRecoverySessionGeneration;
        std::optional<QString> startupRecoveryAirportId;
    } m_lanes;

    struct TrafficState {
        qint64 counterBaselineUp = 0;
        qint64 counterBaselineDown = 0;
        std::optional<QDateTime> counterBaselineTime;
    } m_traffic;

    // Answers whether the node changed; the operation announces it once its fields are set.
    bool replaceCurrentNode(std::optional<ServerNode> node);
    void releaseSessionKeptForRecovery();
    void setSystemProxyDegraded(bool degraded, std::optional<QString> reason);

    QCoro::Task<bool> ensureInitializedTask();
    QCoro::Task<std::optional<AccountScope>> resolveAccountScopeTask();
    QCoro::Task<void> syncCoreFileLoggingTask(bool enabled, bool restart);
    QCoro::Task<bool> applyRoutingUpdateTask();
    QCoro::Task<bool> reloadRoutingOnce();
    QCoro::Task<void> recoverDesktopNetworkStateTask();
    QCoro::Task<CleanupOutcome> disconnectTeardownTask();
    QCoro::Task<int> stopCoreTask();
    // Whether the core counts as stopped after zyn_end answered code; with no library loaded
    // there is nothing left to stop.
    bool confirmCoreStopped(int code, bool loaded) const;
    QCoro::Task<int> awaitNativeStopTask();
    void runDeferredCheck();
    void healthPollTick();
    void scheduleMirelStatusPoll(int generation, bool jitter);
    void onCleanupRetryTimer();
    QString dataDirectoryCandidate() const;
    void deleteCorePlainTextLog();

    KilnCoreNeighbours m_n;
    CoredTrafficRate* m_trafficRate;

    bool m_initialized = false;
    std::optional<Future<bool>> m_initializing;
    bool m_connected = false;
    bool m_cleanupPending = false;
    bool m_failClosed = false;
    bool m_connecting = false;
    std::optional<Completer<void>> m_connectionLock;
    std::optional<QString> m_lastError;
    std::optional<Json> m_capabilitiesCache;
    std::optional<Json> m_runtimeStatusCache;
    std::optional<QString> m_lastContractSummary;

    RetainedOperation<int> m_nativeStopSlot;
    RetainedOperation<CleanupOutcome> m_cleanupSlot;
    TimerHandle m_cleanupRetryTimer;
    QList<Duration> m_cleanupRetryDelays { Duration(2000), Duration(5000), Duration(10000) };
    int m_cleanupRetryNext = 0;
    bool m_retryExhaustedReported = false;

    TimerHandle m_runtimePollTimer;
    TimerHandle m_runtimeCheckTimer;
    std::unique_ptr<CoreFaultWatcher> m_coreFaultWatcher;
    TimerHandle m_memorySamplerTimer;
    TimerHandle m_mirelPollTimer;
    std::mt19937_64 m_random;

    std::optional<Future<bool>> m_routingUpdate;
    bool m_routingUpdatePending = false;
    std::optional<Completer<bool>> m_routingFollowUp;

    CoreLogBridge m_logBridge;
    QMetaObject::Connection m_secureLoggerSubscription;
};
