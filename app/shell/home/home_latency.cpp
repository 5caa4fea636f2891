#include "app/shell/home/home_latency.h"

#include "app/api/airport_service.h"

#include <cmath>

double serviceLatencyFactor()
{
    const auto& config = AirportService::instance().config();
    return config ? config->features.latencyMultiplier : 1.0;
}

std::optional<qint64> scaleLatencyForDisplay(std::optional<qint64> latencyMs, double factor)
{
    if (!latencyMs || *latencyMs < 0)
        return latencyMs;
    if (!std::isfinite(factor) || factor <= 0)
        factor = 1.0;
    return std::max<qint64>(1, std::llround(double(*latencyMs) * factor));
}

std::optional<qint64> homeDisplayLatency(const ServerNode& node, const LatencyFactorSource& factor)
{
    return scaleLatencyForDisplay(node.probe().latencyMs, factor ? factor() : 1.0);
}
