#include "app/shell/theme/app_colors.h"

#include "app/shell/theme/color_math.h"
#include "app/shell/theme/theme_scope.h"

#include <cmath>

const AppColors& AppColors::darkDefaults()
{
    static const AppColors colors { 0xFF0B0D11, 0xFF111419, 0xFF111419, 0xFF191D24, 0xFF272C35, 0xFFF4F6F8, 0xFF9299A5, 0xFF7D8591,
        0xFF5B59C9, 0xFF7AA2F7, 0xFF3CCB8C, 0xFFE5A84B, 0xFFEF6A78 };
    return colors;
}

const AppColors& AppColors::lightDefaults()
{
    static const AppColors colors { 0xFFF2F7FB, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFF7FAFC, 0xFFDCE6EE, 0xFF111827, 0xFF6B7280, 0xFF667085,
        0xFF5B59C9, 0xFF5B59C9, 0xFF10B981, 0xFFF59E0B, 0xFFEF4444 };
    return colors;
}

AppColors AppColors::of(const QWidget* widget)
{
    return ThemeScope::instance().colorsFor(widget);
}

AppColors AppColors::fromColorScheme(const ColorScheme& scheme, bool useScheme)
{
    AppColors c = scheme.light ? lightDefaults() : darkDefaults();
    if (useScheme) {
        // A zero role counts as unset.
        c.background = scheme.background;
        c.navigation = scheme.surface;
        c.surface = scheme.surface;
        c.surfaceRaised = scheme.surfaceVariant ? scheme.surfaceVariant : scheme.surface;
        c.border = scheme.outline ? scheme.outline : scheme.onBackground;
        c.textPrimary = scheme.onSurface;
        c.textSecondary = scheme.onSurfaceVariant ? scheme.onSurfaceVariant : scheme.onSurface;
        c.danger = scheme.error;
    }
    c.accent = scheme.primary;
    c.info = scheme.light ? scheme.primary : darkDefaults().info;
    return c;
}

AppColors AppColors::copyWith(QRgb navigationColor, const Replacements& r) const
{
    AppColors c = *this;
    c.navigation = navigationColor;
    c.background = r.background.value_or(background);
    c.surface = r.surface.value_or(surface);
    c.surfaceRaised = r.surfaceRaised.value_or(surfaceRaised);
    c.border = r.border.value_or(border);
    c.textPrimary = r.textPrimary.value_or(textPrimary);
    c.textSecondary = r.textSecondary.value_or(textSecondary);
    c.accent = r.accent.value_or(accent);
    c.info = r.info.value_or(info);
    c.danger = r.danger.value_or(danger);
    return c;
}

AppColors AppColors::lerp(const std::optional<AppColors>& other, double t) const
{
    if (!other)
        return *this;
    const AppColors& o = *other;
    return { lerpColor(background, o.background, t), lerpColor(navigation, o.navigation, t), lerpColor(surface, o.surface, t),
        lerpColor(surfaceRaised, o.surfaceRaised, t), lerpColor(border, o.border, t), lerpColor(textPrimary, o.textPrimary, t),
        lerpColor(textSecondary, o.textSecondary, t), lerpColor(textMuted, o.textMuted, t), lerpColor(accent, o.accent, t),
        lerpColor(info, o.info, t), lerpColor(success, o.success, t), lerpColor(warning, o.warning, t), lerpColor(danger, o.danger, t) };
}

QRgb AppColors::readableOn(QRgb bg) const
{
    return pickReadableColor(accent, bg, textPrimary);
}

QRgb AppColors::onAccentTint(double opacity, std::optional<QRgb> base) const
{
    const int alpha = static_cast<int>(std::round(opacity * 255.0));
    const QRgb tint = qRgba(qRed(accent), qGreen(accent), qBlue(accent), alpha);
    return readableOn(compositeOver(tint, base.value_or(surface)));
}
