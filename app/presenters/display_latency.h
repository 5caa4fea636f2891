#pragma once

// The latency the node lists show for a node.

#include "app/nodes/server_node.h"

#include <QString>

#include <optional>

// None without a latency; a negative latency (a failed probe) unchanged; otherwise the latency
// times the multiplier (1 when not finite or not above 0), rounded half away from zero, and
// at least 1.
std::optional<qint64> scaleLatencyForDisplay(std::optional<qint64> latencyMs, double latencyMultiplier);
std::optional<qint64> displayLatencyOf(const ServerNode& node, double latencyMultiplier);
// With the tenant's "latency_multiplier" feature (1 without a loaded configuration).
std::optional<qint64> displayLatencyOf(const ServerNode& node);

// A shown latency as every screen writes it: the number, a no-break space and "ms" (87 ms), so
// that a narrow latency column never puts the unit on a line of its own.
QString latencyText(qint64 displayedMs);
