#pragma once

// The outcome of one latency probe through the core, read from the core's probe document and
// carried between a probe's worker and its callers in its own JSON form.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

enum class LatencyFailureKind { targetUnreachable, transportFailed, unknown };

// "target_unreachable" and "transport_failed" exactly; anything else, none too, is unknown.
LatencyFailureKind probeFailureKind(const Json* value);
QString latencyFailureKindJson(LatencyFailureKind kind);

struct LatencyProbeResult {
    bool ok = false;
    qint64 returnedMs = -1;
    qint64 coldMs = -1;
    std::optional<qint64> warmMs;
    std::optional<QString> target;
    std::optional<QString> targetLabel;
    bool usedFallbackTarget = false;
    bool usedColdFallback = true;
    LatencyFailureKind failureKind = LatencyFailureKind::unknown;
    bool degraded = false;
    std::optional<QString> error;
    std::optional<QString> failureStage;

    // A success measured by the plain export: returned = cold = ms.
    static LatencyProbeResult plainSuccess(qint64 ms);

    Json toJson() const;
    bool operator==(const LatencyProbeResult&) const = default;
};

// The core's probe document, as text or as decoded JSON; none when it is unusable.
std::optional<LatencyProbeResult> parseProbeResult(const Json& value);
