#pragma once

// The latency the node lists show, by the one display rule of the client (displayLatencyOf).

#include "app/nodes/server_node.h"
#include "app/presenters/display_latency.h"

#include <functional>
#include <optional>

// The service's latency multiplier; 1 when there is none or it is not a finite number above 0.
using LatencyFactorSource = std::function<double()>;

// The multiplier of the loaded service configuration, read on every call.
double serviceLatencyFactor();

std::optional<qint64> homeDisplayLatency(const ServerNode& node, const LatencyFactorSource& factor);
