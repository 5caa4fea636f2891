#pragma once

// The lanes of the running session: the split decided at connect, the lane state the session
// keeps, the 5 s lane monitor that repairs a failing lane in place by swapping its outbound in
// the running core, the failback of each lane to its preferred member, and the node switch
// inside one pool that swaps both lane outbounds instead of restarting the core.
//
// Every swap runs while the connection lock is held, so it never overlaps a connect, a
// disconnect or another swap; a swap whose outcome the core cannot confirm stops the monitor,
// blocks every later in-place attempt and reconnects the session.
//
// Threads: main thread. The process's controller (app/connection/lane_services.h) lives until exit.

#include "app/core/node_switch_result.h"
#include "app/egress/entry_lane_health.h"
#include "app/egress/entry_pool.h"
#include "app/egress/lane_split.h"
#include "app/egress/lanes/lane_core.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <optional>

enum class LaneHealthActionResult { noop, swapped, reconnectScheduled };

struct LaneFailbackPlan {
    QString poolId;
    std::map<EntryLaneKind, EntryCandidate> lanes;
};

// The split a connect builds its configuration with.
struct LaneConnectPlan {
    LaneSplitDecision decision;
    std::optional<QString> poolId;
};

class LaneController {
public:
    struct Dependencies {
        LaneCore* core = nullptr;
        EntryPool* pool = nullptr;
        Clock* clock = nullptr; // default: the process clock
        // EntryLanes.record (code, pool, details).
        std::function<void(const QString& code, const std::optional<QString>& pool, const Json& details)> record;
        std::function<void()> clearNotedCodes;
        // The full configuration text of a connect of dial with this plan.
        std::function<Future<QString>(const ServerNode& dial, const std::optional<Json>& capabilities,
            const std::optional<QString>& sessionId, const std::optional<LaneSplitPlan>& plan)>
            buildConfig;
        // Sends the client identity with the node id ("server:port") to the bundle runtime; may throw.
        std::function<void(const QString& nodeId)> updateClientIdentity;
        std::function<bool()> killSwitchEngaged;
        // The bundle runtime reports a running active bundle.
        std::function<bool()> bundleActive;
        // A personal chain exit is in use.
        std::function<bool()> chainExitActive;
        // The node pointed at its pool's member in use.
        std::function<Future<ServerNode>(const ServerNode& node)> resolveEndpoint;
    };

    explicit LaneController(Dependencies dependencies);
    LaneController(const LaneController&) = delete;
    LaneController& operator=(const LaneController&) = delete;

    const LaneSplitState& splitState() const { return m_split; }
    EntryLaneHealth& health() { return m_health; }
    bool laneStateUnknown() const { return m_laneStateUnknown; }
    bool laneSwapUnsupported() const { return m_laneSwapUnsupported; }
    const std::optional<LaneFailbackPlan>& failbackPlan() const { return m_failbackPlan; }
    const QSet<QString>& failbackExcluded() const { return m_failbackExcluded; }
    // The servers the TUN bypass must hold for the lanes' pending swaps, in the order they came.
    const QStringList& laneBypassAddresses() const { return m_laneBypassAddresses; }
    bool monitorRunning() const { return m_monitorTimer.isActive(); }
    int monitorGeneration() const { return m_monitorGeneration; }
    // The plan of the lane state, or none (the transactional switch is tried only without one).
    const std::optional<LaneSplitPlan>& activeLanePlan() const { return m_split.plan(); }
    // {"pool_id"} of the active plan, for the core's routing reload; none without a plan.
    std::optional<Json> activeLanePlanSummary() const;

    // --- connect -----------------------------------------------------------------------------
    // Before a fresh start: whether the prepared node runs split (the lane codes of the last
    // session may leave their breadcrumbs again).
    LaneConnectPlan planConnect(const ServerNode& node, TunnelMode mode);
    // After the core started and the health check passed.
    void afterConnect(const ServerNode& effectiveNode, const ServerNode& requestedNode, const LaneConnectPlan& plan,
        const std::optional<LaneSplitPlan>& installedPlan);
    // The session's timers are cancelled (disconnect): health forgotten, monitor stopped,
    // failback plan dropped.
    void resetSession();
    // The disconnected state is final: the lane state and the unknown-swap mark go.
    void clearSplit();

    // --- monitor -----------------------------------------------------------------------------
    void startLaneMonitor(bool restart = true);
    void stopMonitor();
    Future<LaneHealthActionResult> handleLaneAction(ServerNode node, LaneHealthAction action, int connectGeneration);

    // --- failback ----------------------------------------------------------------------------
    // After a successful liveness probe; one tick at a time, a tick asked for meanwhile runs
    // after it. Never fails.
    Future<void> entryPoolFailbackTick(ServerNode node);

    // --- node switch -------------------------------------------------------------------------
    // None: the lanes cannot do this switch (try the next way). A result: done in place.
    Future<std::optional<NodeSwitchResult>> switchNodeViaLanes(
        ServerNode target, int connectGeneration, std::optional<QString> sessionId, TunnelMode tunnelMode);

    void recordLaneDiagnostic(const QString& code, const Json& details = Json::object());

private:
    QCoro::Task<void> laneHealthTick(int generation);
    QCoro::Task<LaneHealthActionResult> handleLaneActionTask(ServerNode node, LaneHealthAction action, int connectGeneration);
    QCoro::Task<void> scheduleLaneReconnect(ServerNode node, int connectGeneration);
    QCoro::Task<void> failbackTickTask(ServerNode node);
    QCoro::Task<std::set<EntryLaneKind>> runLaneFailback(
        ServerNode node, LaneFailbackPlan target, std::optional<QString> sessionId, std::string identity, int monitorGeneration);
    bool laneFailbackStillValid(const std::optional<QString>& sessionId, const std::string& identity, int monitorGeneration) const;
    QCoro::Task<std::optional<NodeSwitchResult>> switchTask(
        ServerNode target, int connectGeneration, std::optional<QString> sessionId, TunnelMode tunnelMode);
    std::optional<NodeSwitchResult> fallback();
    void commitLaneSwitch(const std::optional<QString>& sessionId, const ServerNode& dial, const ServerNode& target,
        const std::optional<QString>& poolId, bool swapped, bool decisionHasPlan, const std::optional<LaneSplitPlan>& plan,
        const QString& config);

    bool updateLaneClientIdentity(const ServerNode& node);
    bool tunMode() const { return core().tunnelMode() == TunnelMode::tun; }
    // In TUN mode: the nodes' servers join laneBypassAddresses and the adapter's bypass; true
    // when the core then holds every one that the private-range bypass does not cover. A
    // server that is no IPv4 address cannot join. Outside TUN mode: true.
    QCoro::Task<bool> prepareLaneBypass(QList<ServerNode> nodes);
    void keepLaneBypassAddresses(const QStringList& servers);
    void failbackLane(const ServerNode& node, EntryLaneKind lane);
    void releaseLanePin(const ServerNode& node, EntryLaneKind lane, const std::optional<EntryCandidate>& failedMember);
    void countTelemetryFailure(const QString& reason);
    // The outbound of lane when the dedicated lane dials dedicated and the public lane public.
    Json laneOutbound(EntryLaneKind lane, const ServerNode& dedicated, const std::optional<ServerNode>& publicNode) const;
    std::optional<ServerNode> laneNodeOf(EntryLaneKind lane, const ServerNode& node) const;
    qint64 nowMs() const { return clock().wallNowMs(); }
    Clock& clock() const { return m_deps.clock ? *m_deps.clock : Clock::instance(); }
    LaneCore& core() const { return *m_deps.core; }
    EntryPool& pool() const { return *m_deps.pool; }

    Dependencies m_deps;
    LaneSplitState m_split;
    EntryLaneHealth m_health;
    bool m_laneStateUnknown = false;
    bool m_laneSwapUnsupported = false;
    std::optional<ServerNode> m_dedicatedLaneNode;

    TimerHandle m_monitorTimer;
    int m_monitorGeneration = 0;
    bool m_tickBusy = false;
    int m_telemetryFailures = 0;

    std::optional<LaneFailbackPlan> m_failbackPlan;
    QHash<int, std::pair<QString, int>> m_swapRejections; // lane -> (candidate key, count)
    QSet<QString> m_failbackExcluded;
    QStringList m_laneBypassAddresses;
    Future<void> m_failbackChain = Future<void>::ready();
    bool m_failbackQueued = false;
    std::optional<Json> m_laneRoutingConfig;
};
