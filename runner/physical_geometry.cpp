#include "runner/physical_geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

std::int64_t minimumExtent(double dpi, double logical)
{
    const double value = std::ceil(dpi * logical / 96.0);
    return value >= double(INT32_MAX) ? INT32_MAX : std::int64_t(value);
}

std::int64_t overlap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1)
{
    return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

std::int64_t gap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1)
{
    if (a1 < b0)
        return b0 - a1;
    if (b1 < a0)
        return a0 - b1;
    return 0;
}

} // namespace

std::optional<PhysicalRect> fitIntoWorkArea(const PhysicalRect& rect, const MonitorInfo* monitor)
{
    if (!monitor || !monitor->workArea)
        return std::nullopt;
    const PhysicalRect& area = *monitor->workArea;
    if (area.width() <= 0 || area.height() <= 0)
        return std::nullopt;
    const double dpi = monitor->dpi == 0 ? 96.0 : monitor->dpi;
    const std::int64_t minWidth = minimumExtent(dpi, 800);
    const std::int64_t minHeight = minimumExtent(dpi, 600);
    if (rect.width() <= 0 || rect.height() <= 0 || rect.width() > INT32_MAX || rect.height() > INT32_MAX)
        return std::nullopt;

    const std::int64_t width = std::min(std::max(rect.width(), minWidth), area.width());
    const std::int64_t height = std::min(std::max(rect.height(), minHeight), area.height());
    const std::int64_t left = std::max<std::int64_t>(area.left, std::min<std::int64_t>(rect.left, area.right - width));
    const std::int64_t top = std::max<std::int64_t>(area.top, std::min<std::int64_t>(rect.top, area.bottom - height));
    return PhysicalRect { std::int32_t(left), std::int32_t(top), std::int32_t(left + width), std::int32_t(top + height) };
}

const MonitorInfo* nearestMonitor(const PhysicalRect& rect, const std::vector<MonitorInfo>& monitors)
{
    const MonitorInfo* best = nullptr;
    std::int64_t bestOverlap = 0;
    for (const auto& m : monitors) {
        const std::int64_t area
            = overlap(rect.left, rect.right, m.bounds.left, m.bounds.right) * overlap(rect.top, rect.bottom, m.bounds.top, m.bounds.bottom);
        if (area > bestOverlap) {
            bestOverlap = area;
            best = &m;
        }
    }
    if (best)
        return best;
    std::int64_t bestDistance = INT64_MAX;
    for (const auto& m : monitors) {
        const std::int64_t dx = gap(rect.left, rect.right, m.bounds.left, m.bounds.right);
        const std::int64_t dy = gap(rect.top, rect.bottom, m.bounds.top, m.bounds.bottom);
        const std::int64_t distance = dx * dx + dy * dy;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &m;
        }
    }
    return best;
}

bool sameRect(const PhysicalRect& a, const PhysicalRect& b)
{
    return a == b;
}

QVariantMap rectToMap(const PhysicalRect& rect)
{
    return {
        { QStringLiteral("x"), double(rect.left) },
        { QStringLiteral("y"), double(rect.top) },
        { QStringLiteral("width"), double(rect.width()) },
        { QStringLiteral("height"), double(rect.height()) },
    };
}

std::optional<double> readDoubleArgument(const QVariantMap& map, const QString& key)
{
    auto it = map.constFind(key);
    if (it == map.constEnd())
        return std::nullopt;
    switch (it->typeId()) {
    case QMetaType::Double: {
        const double v = it->toDouble();
        if (!std::isfinite(v))
            return std::nullopt;
        return v;
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
        return double(it->toLongLong());
    default:
        return std::nullopt;
    }
}

std::optional<std::int32_t> readIntArgument(const QVariantMap& map, const QString& key)
{
    const auto v = readDoubleArgument(map, key);
    if (!v || !std::isfinite(*v) || *v < double(INT32_MIN) || *v > double(INT32_MAX))
        return std::nullopt;
    const long long n = std::llround(*v);
    if (n < INT32_MIN || n > INT32_MAX)
        return std::nullopt;
    return std::int32_t(n);
}
