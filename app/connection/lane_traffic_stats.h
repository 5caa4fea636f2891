#pragma once

// The core's traffic record of the primary outbound ("p0") for the running connection
// session: the liveness probe's checkpoint of whether the tunnel carried traffic.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct LaneTrafficStats {
    QString scopeId;
    QString outboundTag;
    QString connectionSessionId;
    qint64 downloadBytes = 0;

    // Only schema 1 of tag "p0" for sessionId, with a decimal scope id and a download count.
    static std::optional<LaneTrafficStats> parse(const std::optional<Json>& document, const std::optional<QString>& sessionId);
    bool sameStream(const LaneTrafficStats& other) const
    {
        return scopeId == other.scopeId && connectionSessionId == other.connectionSessionId;
    }
    // later is of the same stream and moved more bytes down.
    static bool advanced(const std::optional<LaneTrafficStats>& earlier, const std::optional<LaneTrafficStats>& later);
};
