#pragma once

// The request that replaces lane outbounds in the running core ("zyn_swap_outbounds"), and
// the comparisons the lane paths make between outbound descriptions.

#include "app/egress/entry_pool_lanes.h"
#include "app/nodes/server_node.h"
#include "app/runtime/app_error.h"
#include "app/runtime/json.h"

#include <QString>

#include <optional>

// A lane operation asked for something that cannot be done as asked.
class LaneStateError : public AppError {
public:
    explicit LaneStateError(const QString& message)
        : AppError(QStringLiteral("lane_state"), message)
    {
    }
};

// {"schema_version": 1, "outbounds", "terminate_displaced"[, "connection_session_id"]}; the
// outbounds are checked (1 to 4, an explicit tag each, no session id inside, no two under one
// installed tag) before anything is sent. Throws LaneStateError.
QString buildLaneSwapRequest(const Json& outbounds, bool terminateDisplaced, const std::optional<QString>& connectionSessionId);

// The tag the core installs an outbound under: "p0" as "proxy", "d0" as "direct", "x0" as "block".
QString installedOutboundTag(const QString& tag);

// A deep copy without "observability", "h2_profiles" and "tls_clienthello_specs".
Json stripConfigExtras(const Json& value);
bool sameOutboundIgnoringExtras(const Json& a, const Json& b);

// Whether the outbound carries the lane's tag ("p0" dedicated, "p2" public).
bool isLaneOutbound(EntryLaneKind lane, const Json& outbound);
bool isPrimaryOutbound(const Json& outbound);
// The outbound of the list carrying the lane's tag, or null.
Json laneOutboundOf(const Json& outbounds, EntryLaneKind lane);
// server "|" port.
QString laneNodeKey(const ServerNode& node);
// The server address ("a") an outbound of the compact configuration dials: its first server
// ("sv") or endpoint ("vn") entry, or its settings' own; empty when it names none.
QString outboundServerAddress(const Json& outbound);
