#pragma once

// A node switch inside one split pool without a restart: the new proxy and public-lane
// outbounds are swapped into the running core and the routing hot-reloaded when it changed
// with them. Anything else of the running configuration must stay equal; otherwise, and on
// every refusal, the caller restarts the core. It owns the routing it last hot-reloaded, which
// stands in for the installed configuration's until the next connect.
//
// Threads: main thread. Part of the LaneController (lane_controller.h), which outlives it.

#include "app/core/node_switch_result.h"
#include "app/egress/lane_split.h"
#include "app/nodes/server_node.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/storage/settings_types.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>

class LaneController;

class LaneNodeSwitch {
public:
    explicit LaneNodeSwitch(LaneController& lanes);
    LaneNodeSwitch(const LaneNodeSwitch&) = delete;
    LaneNodeSwitch& operator=(const LaneNodeSwitch&) = delete;

    // None: the lanes cannot do this switch (try the next way). A result: done in place.
    Future<std::optional<NodeSwitchResult>> switchNodeViaLanes(
        ServerNode target, int connectGeneration, std::optional<QString> sessionId, TunnelMode tunnelMode);
    // A connect installed a whole configuration, or the split ended.
    void forgetReloadedRouting() { m_laneRoutingConfig.reset(); }

private:
    QCoro::Task<std::optional<NodeSwitchResult>> switchTask(
        ServerNode target, int connectGeneration, std::optional<QString> sessionId, TunnelMode tunnelMode);
    std::optional<NodeSwitchResult> fallback();
    void commitLaneSwitch(const std::optional<QString>& sessionId, const ServerNode& dial, const ServerNode& target,
        const std::optional<QString>& poolId, bool swapped, bool decisionHasPlan, const std::optional<LaneSplitPlan>& plan,
        const QString& config);

    LaneController& m_lanes;
    std::optional<Json> m_laneRoutingConfig;
};
