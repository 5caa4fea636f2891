#pragma once

// The process-wide handle on the native core: whether it is bound and initialised, the
// tunnel's flags and their change signals, the modes and ports in force, the native work
// that outlived its callers, the runtime monitors and the cached documents of the core.
// The connection lifecycle, system proxy and TUN, routing and the entry pool keep their
// share of the session's state in the public groups below and work on it through this
// object; where their own state has a type of theirs (lane plans, lane health, proxy
// snapshots, the egress recovery), it lives behind their port.
//
// Threads: main thread only; every field is read and written there, native calls that
// block run in workers. Signals are emitted synchronously on each change:
// connectedChanged when a connect succeeds (true), when the disconnected state is
// finalised and just before a crash-recovery reconnect (false); the other three on every
// change of their flag.

#include "app/core/cleanup_result.h"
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

    static KilnCoreService& instance();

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
    // Set by connect on success and cleared by finalizeDisconnected; publishes the change.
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
    void takeMemorySample(const ServerNode& node);
    void startMirelStatusPoll();
    void stopMirelStatusPoll();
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

    // --- Traffic, routing reload, start-up recovery ---------------------------------------

    // (download, upload) in MiB/s.
    std::pair<double, double> trafficRates();
    void resetTrafficBaseline();
    Future<bool> applyRoutingUpdate();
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

    Future<CleanupResult> runDisconnectCleanup();
    // The ordered teardown runDisconnectCleanup runs in its slot.
    Future<CleanupResult> disconnectTeardown();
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
    std::optional<Future<CleanupResult>> retainedCleanup() const { return m_cleanupSlot.current(); }
    std::optional<Future<int>> retainedNativeStop() const { return m_nativeStopSlot.current(); }
    // The tunnel-mode setting (system proxy when there is none).
    TunnelMode effectiveTunnelMode() const;
    bool cleanupRetryArmed() const { return m_cleanupRetryTimer.isActive(); }

    // --- The session's state, shared with the subsystems that work on it ------------------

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
    } connection;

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
    } monitors;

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
        QSet<QString> laneBypassAddresses;
        int tunBypassGeneration = 0;
        std::optional<quint64> tunBypassOwner;
        TimerHandle bypassRetryTimer;
        int bypassRetryAttempts = 0;
        std::optional<QSet<QString>> latencyBatchBypass;
    } network;

    struct LaneState {
        bool laneSwapUnconfirmed = false;
        bool laneMonitorUnavailable = false;
        QSet<QString> laneSwapBypassPending;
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
    } lanes;

    struct TrafficState {
        qint64 counterBaselineUp = 0;
        qint64 counterBaselineDown = 0;
        std::optional<QDateTime> counterBaselineTime;
    } traffic;

signals:
    void connectedChanged(bool connected);
    void cleanupPendingChanged(bool pending);
    void failClosedChanged(bool failClosed);
    void connectingChanged(bool connecting);

private:
    QCoro::Task<bool> ensureInitializedTask();
    QCoro::Task<std::optional<AccountScope>> resolveAccountScopeTask();
    QCoro::Task<void> syncCoreFileLoggingTask(bool enabled, bool restart);
    QCoro::Task<bool> applyRoutingUpdateTask();
    QCoro::Task<bool> routingReloadOnce();
    QCoro::Task<void> recoverDesktopNetworkStateTask();
    QCoro::Task<CleanupResult> disconnectTeardownTask();
    QCoro::Task<int> stopCoreTask();
    QCoro::Task<int> awaitNativeStopTask();
    void runDeferredCheck();
    void runPollTick();
    void scheduleMirel(int generation, bool jitter);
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
    RetainedOperation<CleanupResult> m_cleanupSlot;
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
