#pragma once

// The home page's warning-row colours, carried by the theme next to the palette.
// Token sets are compared by identity: every recompute of the theme controller makes new ones.

#include "app/shell/theme/color_math.h"

#include <memory>

struct AppThemeTokens {
    QRgb warningTint = 0;
    QRgb warningForeground = 0;

    AppThemeTokens lerp(const AppThemeTokens& other, double t) const
    {
        return { lerpColor(warningTint, other.warningTint, t), lerpColor(warningForeground, other.warningForeground, t) };
    }

    static std::shared_ptr<const AppThemeTokens> defaultDark()
    {
        static const auto tokens = std::make_shared<const AppThemeTokens>(AppThemeTokens { 0x1AF59E0B, 0xFFFBBF24 });
        return tokens;
    }
    static std::shared_ptr<const AppThemeTokens> defaultLight()
    {
        static const auto tokens = std::make_shared<const AppThemeTokens>(AppThemeTokens { 0xFFFEF3C7, 0xFFD97706 });
        return tokens;
    }
};
