#pragma once

// A colour read from the palette at paint time, so theme changes repaint without rebuilding.

#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/color_math.h"

#include <functional>

using ColorRole = std::function<QRgb(const AppColors&)>;

namespace role {
inline ColorRole of(QRgb AppColors::*field)
{
    return [field](const AppColors& c) { return c.*field; };
}
inline ColorRole fixed(QRgb color)
{
    return [color](const AppColors&) { return color; };
}
inline ColorRole atPercent(QRgb AppColors::*field, double percent)
{
    return [field, percent](const AppColors& c) { return colorAtPercent(c.*field, percent); };
}
inline ColorRole none()
{
    return {};
}
} // namespace role
