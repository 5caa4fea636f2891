#pragma once

// The latency the node lists show. Kept here until the shared display routine of the
// settings pages lands; both must follow the same rule.

#include "app/nodes/server_node.h"

#include <functional>
#include <optional>

// The service's latency multiplier; 1 when there is none or it is not a finite number above 0.
using LatencyFactorSource = std::function<double()>;

// The multiplier of the loaded service configuration, read on every call.
double serviceLatencyFactor();

// None stays none, a negative value (failed probe) is kept, anything else is scaled, rounded
// half away from zero and at least 1.
std::optional<qint64> scaleLatencyForDisplay(std::optional<qint64> latencyMs, double factor);
std::optional<qint64> homeDisplayLatency(const ServerNode& node, const LatencyFactorSource& factor);
