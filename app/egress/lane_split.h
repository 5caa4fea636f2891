#pragma once

// Whether a node served by a split entry pool runs split over two lanes, and the lane state
// of the running session: the public-lane plan, the pool, the requested node and the node of
// the dedicated lane, and whether the entry pool accepted the split.
//
// Threads: main thread.

#include "app/core/routing_capability.h"
#include "app/egress/entry_pool.h"
#include "app/egress/lane_split_plan.h"
#include "app/nodes/server_node.h"
#include "app/runtime/json.h"

#include <QString>

#include <functional>
#include <optional>

// The core's "lane_split" capability; none without schema 1 or with a proxy tag other than "proxy".
struct LaneSplitCapability {
    int abi = 4;
    QString installedProxyTag = QStringLiteral("proxy");

    static std::optional<LaneSplitCapability> parse(const std::optional<Json>& capabilities);
    QString text() const;
    bool operator==(const LaneSplitCapability& other) const = default;
};

struct LaneSplitDecision {
    std::optional<ServerNode> dedicatedNode;
    std::optional<LaneSplitPlan> plan; // present exactly when the split is on
    std::optional<QString> reason;
};

// EntryLanes.record (code, pool, details).
using LaneDecisionRecorder = std::function<void(const QString& code, const std::optional<QString>& pool, const Json& details)>;
// In TUN mode: whether the public lane's server can go into the host bypass.
using LaneBypassTest = std::function<bool(const ServerNode& node)>;

bool isSplittableProtocol(const QString& protocol);

LaneSplitDecision decideLaneSplit(const LaneBypassTest& tunBypassTest, bool chainExitActive,
    const std::optional<LaneSplitCapability>& capability, bool libraryLoaded, const ServerNode& node,
    const RoutingCapability& routingCapability, const EntryPoolSplitState& poolPlan, const LaneDecisionRecorder& record);

class LaneSplitState {
public:
    explicit LaneSplitState(EntryPool& pool)
        : m_pool(pool)
    {
    }

    const std::optional<LaneSplitPlan>& plan() const { return m_plan; }
    const std::optional<QString>& poolId() const { return m_poolId; }
    const std::optional<ServerNode>& requestedNode() const { return m_requestedNode; }
    const std::optional<ServerNode>& dedicatedNode() const { return m_dedicatedNode; }
    std::optional<ServerNode> publicNode() const { return m_plan ? std::optional<ServerNode>(m_plan->node) : std::nullopt; }
    // Accepted by the entry pool, and the pool still split there.
    bool isActive() const { return m_active && m_pool.isPoolSplit(m_poolId); }

    // After a connect or an in-place switch: a split of the same pool continues, anything else
    // starts over (the old pool's lane state is forgotten first).
    void update(const ServerNode& dedicatedNode, const ServerNode& requestedNode, const std::optional<QString>& poolId, bool splitOn,
        const std::optional<LaneSplitPlan>& plan);
    void setLaneNodes(const ServerNode& dedicatedNode, const ServerNode& publicNode);
    void clear();

private:
    EntryPool& m_pool;
    std::optional<LaneSplitPlan> m_plan;
    std::optional<QString> m_poolId;
    std::optional<ServerNode> m_requestedNode;
    std::optional<ServerNode> m_dedicatedNode;
    bool m_active = false;
};
