#include "app/presenters/display_latency.h"

#include "app/api/airport_service.h"

#include <cmath>

std::optional<qint64> scaleLatencyForDisplay(std::optional<qint64> latencyMs, double latencyMultiplier)
{
    if (!latencyMs || *latencyMs < 0)
        return latencyMs;
    const double multiplier = std::isfinite(latencyMultiplier) && latencyMultiplier > 0 ? latencyMultiplier : 1.0;
    const double shown = std::round(double(*latencyMs) * multiplier);
    if (!std::isfinite(shown) || shown >= 9.2e18)
        return latencyMs;
    return std::max<qint64>(1, qint64(shown));
}

std::optional<qint64> displayLatencyOf(const ServerNode& node, double latencyMultiplier)
{
    return scaleLatencyForDisplay(node.probe().latencyMs, latencyMultiplier);
}

std::optional<qint64> displayLatencyOf(const ServerNode& node)
{
    const auto& config = AirportService::instance().config();
    return displayLatencyOf(node, config ? config->features.latencyMultiplier : 1.0);
}

QString latencyText(qint64 displayedMs)
{
    return QString::number(displayedMs) + QChar(0x00A0) + QStringLiteral("ms");
}
