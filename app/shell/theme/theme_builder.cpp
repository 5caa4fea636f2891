#include "app/shell/theme/theme_builder.h"

#include "app/shell/theme/app_fonts.h"
#include "app/shell/theme/color_math.h"

#include <QFontMetrics>

QFont TextStyle::font() const
{
    return appFont(size, weight);
}

QPalette qtPaletteFor(const AppColors& c, const ColorScheme& scheme)
{
    QPalette p;
    auto set = [&p](QPalette::ColorRole role, QRgb rgb) { p.setColor(role, QColor::fromRgba(rgb)); };
    set(QPalette::Window, c.background);
    set(QPalette::WindowText, c.textPrimary);
    set(QPalette::Base, c.surfaceRaised);
    set(QPalette::AlternateBase, c.surface);
    set(QPalette::Text, c.textPrimary);
    set(QPalette::PlaceholderText, c.textMuted);
    set(QPalette::Button, c.surfaceRaised);
    set(QPalette::ButtonText, scheme.onSurfaceVariant);
    set(QPalette::Highlight, c.accent);
    set(QPalette::HighlightedText, scheme.onPrimary);
    set(QPalette::ToolTipBase, scheme.inverseSurface);
    set(QPalette::ToolTipText, scheme.onInverseSurface);
    set(QPalette::Mid, c.border);
    set(QPalette::Dark, c.border);
    set(QPalette::Light, c.surfaceRaised);
    set(QPalette::Link, c.accent);
    p.setColor(QPalette::Disabled, QPalette::Text, QColor::fromRgba(colorAtPercent(scheme.onSurface, 38)));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor::fromRgba(colorAtPercent(scheme.onSurface, 38)));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor::fromRgba(colorAtPercent(scheme.onSurface, 38)));
    return p;
}

AppThemePtr buildAppTheme(const ColorScheme& scheme, const std::shared_ptr<const AppThemeTokens>& tokens, bool light, QRgb navigationColor)
{
    auto theme = std::make_shared<AppTheme>();
    theme->light = light;
    theme->scheme = scheme;
    theme->tokens = tokens;
    theme->navigationColor = navigationColor;
    theme->colors = AppColors::fromColorScheme(scheme, true).copyWith(navigationColor);
    const AppColors& c = theme->colors;

    theme->textStyles = std::array<TextStyle, kTextRoleCount> { {
        { 28, 700, 1.15, c.textPrimary },
        { 24, 700, 1.2, c.textPrimary },
        { 20, 700, 1.25, c.textPrimary },
        { 28, 700, 1.2, c.textPrimary },
        { 24, 700, 1.25, c.textPrimary },
        { 20, 600, 1.3, c.textPrimary },
        { 20, 700, 1.3, c.textPrimary },
        { 16, 600, 1.4, c.textPrimary },
        { 14, 600, 1.4, c.textPrimary },
        { 16, 400, 1.55, c.textPrimary },
        { 16, 400, 1.5, c.textSecondary },
        { 14, 400, 1.45, c.textMuted },
        { 14, 600, 1.3, c.textPrimary },
        { 13, 500, 1.3, c.textSecondary },
        { 12, 500, 1.3, c.textMuted },
    } };
    theme->splash = colorAtPercent(c.accent, 14);
    theme->highlight = colorAtPercent(c.accent, 8);
    theme->hover = colorAtPercent(c.accent, 10);
    return theme;
}

namespace {
struct ThemeCacheEntry {
    bool light = false;
    ColorScheme scheme;
    std::shared_ptr<const AppThemeTokens> tokens;
    QRgb navigationColor = 0;
    AppThemePtr theme;
};
} // namespace

AppThemePtr themeFor(const ColorScheme& scheme, const std::shared_ptr<const AppThemeTokens>& tokens, bool light, QRgb navigationColor)
{
    static ThemeCacheEntry cache;
    if (cache.theme && cache.light == light && cache.scheme == scheme && cache.tokens == tokens && cache.navigationColor == navigationColor)
        return cache.theme;
    cache = { light, scheme, tokens, navigationColor, buildAppTheme(scheme, tokens, light, navigationColor) };
    return cache.theme;
}
