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
// The controller holds the lane state of the session and plans the split of a connect; its
// three parts each own what they decide about: the monitor (lane_monitor.h) its timer, the
// failback (lane_failback.h) its plan of lanes to move back, the node switch
// (lane_node_switch.h) the routing it hot-reloaded. A part changes the session's lane state
// only through the controller's operations below.
//
// Threads: main thread. The process's controller (app/connection/lane_services.h) lives until exit.

#include "app/core/node_switch_result.h"
#include "app/egress/entry_lane_health.h"
#include "app/egress/entry_pool.h"
#include "app/egress/lane_split.h"
#include "app/egress/lanes/lane_core.h"
#include "app/egress/lanes/lane_failback.h"
#include "app/egress/lanes/lane_monitor.h"
#include "app/egress/lanes/lane_node_switch.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <optional>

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

    LaneMonitor& monitor() { return m_monitor; }
    LaneFailback& failback() { return m_failback; }
    LaneNodeSwitch& nodeSwitch() { return m_nodeSwitch; }

    const LaneSplitState& splitState() const { return m_split; }
    EntryLaneHealth& health() { return m_health; }
    bool laneStateUnknown() const { return m_laneStateUnknown; }
    bool laneSwapUnsupported() const { return m_laneSwapUnsupported; }
    // The node the dedicated lane dials, once the session runs split.
    const std::optional<ServerNode>& dedicatedLaneNode() const { return m_dedicatedLaneNode; }
    const std::optional<LaneFailbackPlan>& failbackPlan() const { return m_failback.plan(); }
    const QSet<QString>& failbackExcluded() const { return m_failback.excluded(); }
    // The servers the TUN bypass must hold for the lanes' pending swaps, in the order they came.
    const QStringList& laneBypassAddresses() const { return m_laneBypassAddresses; }
    bool monitorRunning() const { return m_monitor.running(); }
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

    // --- the parts' operations that callers outside the lanes use -------------------------
    void stopMonitor() { m_monitor.stopMonitor(); }
    Future<void> entryPoolFailbackTick(ServerNode node) { return m_failback.entryPoolFailbackTick(std::move(node)); }
    Future<std::optional<NodeSwitchResult>> switchNodeViaLanes(
        ServerNode target, int connectGeneration, std::optional<QString> sessionId, TunnelMode tunnelMode)
    {
        return m_nodeSwitch.switchNodeViaLanes(std::move(target), connectGeneration, std::move(sessionId), tunnelMode);
    }

    void recordLaneDiagnostic(const QString& code, const Json& details = Json::object());

    // --- for the parts -----------------------------------------------------------------------
    // A swap whose outcome the core could not confirm: no in-place attempt until the split is cleared.
    void markLaneStateUnknown() { m_laneStateUnknown = true; }
    // The core has no outbound swap: no in-place attempt for the session.
    void markLaneSwapUnsupported() { m_laneSwapUnsupported = true; }
    // A lane's swap applied: the lanes dial these nodes, and laneNode's server is a node
    // address of the session now, which the bypass keeps without the lanes' list.
    void adoptSwappedLanes(const ServerNode& dedicatedNode, const ServerNode& publicNode, const ServerNode& laneNode);
    // An in-place node switch completed: the split of dial (none without a plan).
    void adoptSwitchedSplit(const ServerNode& dial, const ServerNode& target, const std::optional<QString>& poolId, bool decisionHasPlan,
        const std::optional<LaneSplitPlan>& plan);
    // The pool's pin of the lane goes back to the lane's node of the session.
    void failbackLane(const ServerNode& node, EntryLaneKind lane);
    bool updateLaneClientIdentity(const ServerNode& node);
    bool tunMode() const { return core().tunnelMode() == TunnelMode::tun; }
    // In TUN mode: the nodes' servers join laneBypassAddresses and the adapter's bypass; true
    // when the core then holds every one that the private-range bypass does not cover. A
    // server that is no IPv4 address cannot join. Outside TUN mode: true.
    QCoro::Task<bool> prepareLaneBypass(QList<ServerNode> nodes);
    void keepLaneBypassAddresses(const QStringList& servers);
    void clearLaneBypassAddresses() { m_laneBypassAddresses.clear(); }
    // The outbound of lane when the dedicated lane dials dedicated and the public lane public.
    Json laneOutbound(EntryLaneKind lane, const ServerNode& dedicated, const std::optional<ServerNode>& publicNode) const;
    const Dependencies& dependencies() const { return m_deps; }
    qint64 nowMs() const { return clock().wallNowMs(); }
    Clock& clock() const { return m_deps.clock ? *m_deps.clock : Clock::instance(); }
    LaneCore& core() const { return *m_deps.core; }
    EntryPool& pool() const { return *m_deps.pool; }

private:
    Dependencies m_deps;
    LaneSplitState m_split;
    EntryLaneHealth m_health;
    bool m_laneStateUnknown = false;
    bool m_laneSwapUnsupported = false;
    std::optional<ServerNode> m_dedicatedLaneNode;
    QStringList m_laneBypassAddresses;

    // Built last: they reach the state above through the controller.
    LaneMonitor m_monitor;
    LaneFailback m_failback;
    LaneNodeSwitch m_nodeSwitch;
};
