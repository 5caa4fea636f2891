#include "app/presenters/display_latency.h"

#include "app/api/airport_service.h"

#include <cmath>

std::optional<qint64> displayLatencyOf(const ServerNode& node, double latencyMultiplier)
{
    if (!node.probe().latencyMs)
        return std::nullopt;
    const qint64 latency = *node.probe().latencyMs;
    if (latency < 0)
        return latency;
    const double multiplier = std::isfinite(latencyMultiplier) && latencyMultiplier > 0 ? latencyMultiplier : 1.0;
    const double shown = std::round(double(latency) * multiplier);
    if (!std::isfinite(shown) || shown >= 9.2e18)
        return latency;
    return std::max<qint64>(1, qint64(shown));
}

std::optional<qint64> displayLatencyOf(const ServerNode& node)
{
    const auto& config = AirportService::instance().config();
    return displayLatencyOf(node, config ? config->features.latencyMultiplier : 1.0);
}
