#pragma once

// The latency the node lists show for a node.

#include "app/nodes/server_node.h"

#include <optional>

// None without a latency; a negative latency (a failed probe) unchanged; otherwise the latency
// times the multiplier (1 when not finite or not above 0), rounded, and at least 1.
std::optional<qint64> displayLatencyOf(const ServerNode& node, double latencyMultiplier);
// With the tenant's "latency_multiplier" feature (1 without a loaded configuration).
std::optional<qint64> displayLatencyOf(const ServerNode& node);
