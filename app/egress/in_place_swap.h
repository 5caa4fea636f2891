#pragma once

// Small pieces the in-place switches share: whether the core swaps one outbound while keeping
// routing and flows, what of a full configuration must stay equal across an in-place switch,
// the routing hot-reload payload, the host bypass plan of a TUN target and whether a lane's
// server can be kept out of the tunnel.

#include "app/nodes/server_node.h"
#include "app/runtime/json.h"

#include <QSet>
#include <QString>

#include <optional>
#include <utility>

// The capability block "rule_preserving_outbound_swap": schema 1 with "preserves_routing",
// "preserves_existing_flows" and "connection_session_id" all true.
bool supportsRulePreservingSwap(const std::optional<Json>& capabilities);

// The configuration without its outbounds ("O") and routing ("R"), the observability session id
// and the two profile versions. Throws a LaneStateError "full config is not an object".
Json configSkeleton(const Json& config);
// Both texts decode and have equal skeletons; false (and a log line) when anything throws.
bool sameConfigApartFromLanes(const QString& running, const QString& candidate);

// {"R": routing}.
QString routingReloadPayload(const Json& routing);

struct TunBypassPlan {
    QSet<QString> additions;
    QSet<QString> total;
};
// None without a current set or without a non-blank target address.
std::optional<TunBypassPlan> planTunBypass(const std::optional<QSet<QString>>& current, const QStringList& targets);

// Whether the node's server can be kept out of the TUN tunnel: the session's private-range
// bypass covers it, or the bypass filter keeps it (an IPv4 address outside the fake-IP range;
// a host name never is). purpose names the caller in the filter's log lines.
bool lanePlanningBypassFilter(const ServerNode& node, const QString& purpose);
