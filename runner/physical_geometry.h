#pragma once

// Rectangles in physical pixels and the fitting rules the runner applies before it
// places the main window: never smaller than 800 x 600 logical pixels at the monitor's
// DPI, never outside that monitor's work area.

#include <QVariant>

#include <cstdint>
#include <optional>
#include <vector>

struct PhysicalRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    std::int64_t width() const { return std::int64_t(right) - left; }
    std::int64_t height() const { return std::int64_t(bottom) - top; }
    bool operator==(const PhysicalRect&) const = default;
};

struct MonitorInfo {
    PhysicalRect bounds;
    std::optional<PhysicalRect> workArea; // none when the monitor's information cannot be read
    bool primary = false;
    double dpi = 96; // 0 counts as 96
};

// The fitted rectangle, or none when the work area is unusable or the rectangle empty.
std::optional<PhysicalRect> fitIntoWorkArea(const PhysicalRect& rect, const MonitorInfo* monitor);

// The monitor a rectangle belongs to: largest overlap, else the closest one.
const MonitorInfo* nearestMonitor(const PhysicalRect& rect, const std::vector<MonitorInfo>& monitors);

bool sameRect(const PhysicalRect& a, const PhysicalRect& b);

// {"x", "y", "width", "height"} as doubles; width and height taken in 64 bits.
QVariantMap rectToMap(const PhysicalRect& rect);

std::optional<double> readDoubleArgument(const QVariantMap& map, const QString& key);
std::optional<std::int32_t> readIntArgument(const QVariantMap& map, const QString& key);
