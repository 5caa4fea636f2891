#pragma once

// One complete application theme for a brightness: the scheme, the token set, the palette,
// the text styles and the Qt palette for standard widgets. Built by themeFor(); never
// changed once built.

#include "app/shell/theme/app_colors.h"
#include "app/shell/theme/app_theme_tokens.h"

#include <QFont>
#include <QPalette>

#include <array>
#include <memory>

enum class TextRole {
    displayLarge,
    displayMedium,
    displaySmall,
    headlineLarge,
    headlineMedium,
    headlineSmall,
    titleLarge,
    titleMedium,
    titleSmall,
    bodyLarge,
    bodyMedium,
    bodySmall,
    labelLarge,
    labelMedium,
    labelSmall,
};
inline constexpr int kTextRoleCount = 15;

struct TextStyle {
    int size = 14;
    int weight = 400;
    double lineHeight = 1.3;
    QRgb color = 0;
    QFont font() const;
};

struct AppTheme {
    bool light = false;
    ColorScheme scheme;
    std::shared_ptr<const AppThemeTokens> tokens;
    QRgb navigationColor = 0;
    AppColors colors;
    std::array<TextStyle, kTextRoleCount> textStyles;
    // Touch feedback overlays: splash, highlight, hover.
    QRgb splash = 0, highlight = 0, hover = 0;

    const TextStyle& style(TextRole role) const { return textStyles[static_cast<int>(role)]; }
};

using AppThemePtr = std::shared_ptr<const AppTheme>;

// The Qt palette for standard widgets from a palette of the thirteen colours.
QPalette qtPaletteFor(const AppColors& colors, const ColorScheme& scheme);
