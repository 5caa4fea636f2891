#include "app/shell/home/home_latency.h"

#include "app/api/airport_service.h"
#include "app/presenters/display_latency.h"

#include <cmath>

double serviceLatencyFactor()
{
    const auto& config = AirportService::instance().config();
    return config ? config->features.latencyMultiplier : 1.0;
}

std::optional<qint64> homeDisplayLatency(const ServerNode& node, const LatencyFactorSource& factor)
{
    return scaleLatencyForDisplay(node.probe().latencyMs, factor ? factor() : 1.0);
}
