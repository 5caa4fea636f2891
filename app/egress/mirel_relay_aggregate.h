#pragma once

// The core's multi-path measurements folded per relay: the arms of one status read
// (mirelArmsOf), the lenient readers of an arm's fields, and the totals of one relay
// that become its quality sample for the service.

#include "app/runtime/json.h"

#include <QString>

#include <optional>
#include <vector>

struct MirelRelayAggregate {
    QString relayId;
    qint64 successes = 0;
    qint64 failures = 0;
    double latencySum = 0; // each arm's latency times its attempts
    qint64 latencyWeight = 0; // the attempts that carried a latency
    bool selected = false;

    void add(qint64 failureCount, std::optional<double> latencyMs, bool isSelected, qint64 successCount);
    // {"relay_id", "success", "rtt_ms" (only with a latency), "loss_ppm", "selected"}; none
    // for a relay without attempts.
    std::optional<Json> toSample() const;
};

// The "arms" list of the status, else the one inside its "runtime" object, else nothing.
// Throws AppError when an element is not an object.
std::vector<Json> mirelArmsOf(const std::optional<Json>& status);

// An arm's relay id in its text form, trimmed; empty when absent or null.
QString mirelArmRelayId(const Json& arm);
// A count: an integer, a number truncated, a text holding a decimal integer; else 0. A
// negative count reads as 0.
qint64 mirelArmCount(const Json& arm, const char* key);
// "avg_latency_ms" as a number, or a text holding one; none when absent or unreadable.
std::optional<double> mirelArmLatency(const Json& arm);
// Only the boolean true counts.
bool mirelArmSelected(const Json& arm);
