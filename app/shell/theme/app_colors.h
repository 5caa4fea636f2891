#pragma once

// The thirteen named colours every screen paints with.

#include "app/shell/theme/color_scheme.h"

#include <optional>

class QWidget;

struct AppColors {
    QRgb background = 0, navigation = 0, surface = 0, surfaceRaised = 0, border = 0;
    QRgb textPrimary = 0, textSecondary = 0, textMuted = 0;
    QRgb accent = 0, info = 0, success = 0, warning = 0, danger = 0;

    bool operator==(const AppColors&) const = default;

    static const AppColors& darkDefaults();
    static const AppColors& lightDefaults();

    // The palette of the theme in effect for the widget (during a theme transition, the
    // interpolated one).
    static AppColors of(const QWidget* widget);

    static AppColors fromColorScheme(const ColorScheme& scheme, bool useScheme = false);

    struct Replacements {
        std::optional<QRgb> background, surface, surfaceRaised, border, textPrimary, textSecondary, accent, info, danger;
    };
    // navigation is always replaced; textMuted, success and warning never are.
    AppColors copyWith(QRgb navigation, const Replacements& others = {}) const;

    AppColors lerp(const std::optional<AppColors>& other, double t) const;

    // accent, else textPrimary, else black or white: the first readable on background.
    QRgb readableOn(QRgb background) const;
    // readableOn the accent tint at opacity laid over base (surface when not given).
    QRgb onAccentTint(double opacity = 0.1, std::optional<QRgb> base = std::nullopt) const;
};
