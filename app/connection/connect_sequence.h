#pragma once

// Brings the tunnel up for one node: refuses while an earlier session is still being torn
// down, tears a running session down first, locks the local ports, takes the routing rules,
// builds the core configuration, starts the core within 30 s, checks that its listeners
// answer and then points the machine at it (desktop TUN or the system proxy) or leaves only
// the listeners (proxy-only). A running TUN session switches node in place when it can. A
// TUN start that fails with a confirmed cleanup connects through the system proxy instead.
// Every failure leaves one user-visible text in the core service's lastError and stops
// what it started.
//
// A node of a split entry pool runs over its two lanes; a switch inside the pool goes in place
// through the lanes first, then through the transactional in-place switch, then the fast TUN
// swap, else the session restarts.
//
// Threads: main thread.

#include "app/connection/connection_error_state.h"
#include "app/connection/connection_lifecycle.h"
#include "app/core/node_switch_result.h"
#include "app/core/route_mode.h"
#include "app/nodes/config/proxy_config_request.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/storage/settings_types.h"
#include "app/system_net/windows_proxy/owned_ports.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

class DesktopTunSession;
class KilnCoreService;
class LaneController;
class TransactionalEgress;

struct LocalProxySettings {
    int socksPort = 21080;
    int httpPort = 21081;
    bool socksEnabled = true;
    bool udpFailLoud = false;
};

// A failed connect, for the entry pool's health of the node's entry.
struct EntryFailureReport {
    ServerNode requestedNode;
    std::optional<QString> coreVersion;
    std::optional<ServerNode> connectingNode;
    QString reason;
    QString tunnelMode;
    QString attemptId;
    qint64 elapsedMs = 0;
    QString errorText;
};

// The config bundles' step after the core started: whether the connect may go on, and the
// text it fails with otherwise.
struct BundleReplayOutcome {
    bool proceed = true;
    bool killSwitchEngaged = false;
    QString failureText;
};

// Whether the connect came up; its error passes on.
Future<bool> connectSucceeded(const Future<NodeSwitchResult>& result);

class ConnectSequence {
public:
    struct Neighbours {
        KilnCoreService* core = nullptr;
        std::function<LocalProxySettings()> localProxy;
        std::function<Future<std::optional<AirportRuleSnapshot>>()> rulesForConnect;
        std::function<Future<ProxyConfigBuildResult>(ServerNode node, std::optional<Json> capabilities, std::optional<QString> sessionId,
            std::optional<AirportRuleSnapshot> rules, std::optional<LaneSplitPlan> laneSplit)>
            buildConfig;
        // Points the desktop's proxy settings at the local listeners; throws when it cannot.
        std::function<Future<void>(OwnedPorts ports)> enableSystemProxy;
        std::function<void(const QString& category, const QString& message)> journal;
        std::function<void(const EntryFailureReport& report)> reportEntryFailure;
        // The node rewritten to its entry pool's member in use (unchanged without a pool).
        std::function<Future<ServerNode>(const ServerNode& node)> mapNodeToEntry;
        // Each lane diagnostic leaves its breadcrumb once per connect.
        std::function<void()> resetLaneRecords;
        // The session's lanes: the split of a fresh start and the in-place switch. None: never split.
        LaneController* lanes = nullptr;
        ConnectionErrorState* errors = nullptr;
        ConnectionLifecycle* lifecycle = nullptr;
        // The core service's desktop TUN session; none: TUN is not available.
        DesktopTunSession* tun = nullptr;

        // A failed health check takes the desktop's networking back before the core stops:
        // nothing for TUN while its adapter is up, a log line for proxy-only, else the system
        // proxy's restore. Fails when it cannot.
        std::function<Future<void>(TunnelMode mode, bool tunActive, OwnedPorts ports)> teardownDesktopNetworking;
        // After a connect, the routing screens' views of the core: the outbound families
        // (throws when the core's report is malformed), the routing rules in force (none when
        // there are none) and the check of their geo tags against what the core loaded.
        std::function<void()> refreshOutboundFamily;
        std::function<std::optional<AirportRuleSnapshot>()> currentRules;
        std::function<void(const AirportRuleSnapshot& rules)> diffPanelTags;
        // After the core started: the node's identity ("server:port") and the confirmed bundle
        // journal replayed into the core. Unset: nothing to replay.
        std::function<Future<BundleReplayOutcome>(QString nodeId)> replayBundles;
        // The transactional in-place switch; none: a running session restarts.
        TransactionalEgress* egress = nullptr;
    };

    explicit ConnectSequence(Neighbours neighbours, Clock& clock = Clock::instance());

    // The one way in: one connect at a time, and none beside a user disconnect.
    Future<NodeSwitchResult> connectGuarded(ServerNode node, bool allowTransactional, std::optional<QString> sessionId,
        std::optional<RouteMode> routeMode, std::optional<QString> traceId, bool isRecovery = false);

    const std::optional<NodeSwitchResult>& lastSwitchResult() const { return m_lastSwitchResult; }
    const std::optional<ServerNode>& connectingNode() const { return m_connectingNode; }

private:
    QCoro::Task<NodeSwitchResult> connectGuardedTask(ServerNode node, bool allowTransactional, std::optional<QString> sessionId,
        std::optional<RouteMode> routeMode, std::optional<QString> traceId, bool isRecovery);
    QCoro::Task<bool> connect(ServerNode node, int lifecycleGeneration, std::optional<QString> sessionId, bool isRecovery,
        std::optional<RouteMode> routeMode, QString traceId, std::optional<TunnelMode> forcedMode = std::nullopt);
    // A result when the transactional switch handled the connect; none to go on.
    QCoro::Task<std::optional<bool>> trySwitchTransactional(ServerNode node, std::optional<QString> sessionId, TunnelMode mode);
    QCoro::Task<bool> restartRunningSession(TunnelMode mode, RouteMode requested, RouteMode previous);
    QCoro::Task<bool> freshStart(
        ServerNode node, int lifecycleGeneration, std::optional<QString> sessionId, bool isRecovery, RouteMode routeMode, TunnelMode mode);

    // --- desktop TUN (connect_sequence_tun.cpp) ---
    struct TunPreparation {
        std::optional<ServerNode> dialNode; // none: refused, the text is in lastError
        QStringList controlPlaneIps;
        QString fingerprint;
        Duration startedAt { 0 };
    };
    QCoro::Task<TunPreparation> prepareTun(ServerNode node);
    // publicLaneNode: the node of a split session's public lane.
    Future<bool> startTun(const ServerNode& dialNode, int lifecycleGeneration, const TunPreparation& preparation,
        const std::optional<ServerNode>& publicLaneNode);
    // The adapter carries traffic: true. False: the session is torn down and, when that was
    // confirmed, m_retryAsSystemProxy is set.
    QCoro::Task<bool> finishTunStart(Future<bool> start);
    // The failed start's session state goes with the stopped core.
    void abandonTunSession();
    // Outbound families and the geo diff after a connect; errors are logged, never passed on
    // (connect_sequence_refresh.cpp).
    void refreshRoutingViews();
    QCoro::Task<bool> lockLocalPorts(const LocalProxySettings& ports);
    QCoro::Task<void> stopAfterFailedStart();
    QCoro::Task<bool> failConnect(std::exception_ptr error);
    QCoro::Task<void> enableSystemProxy(int httpPort, int socksPort);
    bool supportsTunRuleRouting();

    ConnectionLifecycle& lifecycle() const { return m_n.lifecycle ? *m_n.lifecycle : ConnectionLifecycle::instance(); }

    Neighbours m_n;
    Clock& m_clock;
    std::optional<NodeSwitchResult> m_lastSwitchResult;
    // The tunnel's gate allowed the connect in flight to switch transactionally.
    bool m_transactionalPermitted = false;
    std::optional<ServerNode> m_connectingNode;
    std::optional<ServerNode> m_requestedNode;
    bool m_retryAsSystemProxy = false;
    // The rules last handed to the geo diff.
    std::optional<AirportRuleSnapshot> m_lastGeoSnapshot;
};
