#include "app/shell/theme/app_theme_controller.h"

#include "app/shell/theme/color_math.h"

static constexpr QRgb kDefaultPrimary = 0xFF5B59C9;

AppThemeController& AppThemeController::instance()
{
    static AppThemeController* controller = new AppThemeController;
    return *controller;
}

std::optional<QRgb> AppThemeController::brandingColor(const ThemeBranding* branding, const char* key) const
{
    if (!branding)
        return std::nullopt;
    return tryParseHexColor(branding->colorText(QLatin1String(key)));
}

void AppThemeController::update(ThemeBrandingPtr branding, const PersonalThemeColors& personal)
{
    // Texts are compared as texts: one invalid text replaced by another still recomputes.
    if (branding == m_branding && personal == m_personal)
        return;
    m_branding = std::move(branding);
    m_personal = personal;
    recompute();
    emit changed();
}

void AppThemeController::recompute()
{
    const bool noPersonal = !m_personal.primaryColor && !m_personal.lightBackgroundColor && !m_personal.lightNavigationColor
        && !m_personal.darkBackgroundColor && !m_personal.darkNavigationColor;
    if (!m_branding && noPersonal) {
        m_lightScheme.reset();
        m_darkScheme.reset();
        m_lightTokens.reset();
        m_darkTokens.reset();
        return;
    }

    ThemeBranding fallbackBranding;
    fallbackBranding.colors.insert(QStringLiteral("primary_color"), QStringLiteral("#5B59C9"));
    const ThemeBranding* b = m_branding ? m_branding.get() : &fallbackBranding;
    auto colorOr = [&](const char* key, QRgb fallback) { return brandingColor(b, key).value_or(fallback); };

    const QRgb white = 0xFFFFFFFF, black = 0xFF000000;
    const QRgb A = accentColor();
    const QRgb S = colorOr("secondary_color", 0xFF06B6D4);
    const QRgb T = colorOr("accent_color", 0xFF10B981);
    const QRgb E = colorOr("error_color", 0xFFEF4444);
    const QRgb TP = colorOr("text_primary_color", 0xFFF4F6F8);
    const QRgb TS = colorOr("text_secondary_color", 0xFF9299A5);
    const QRgb LB = colorOr("light_border_color", 0xFFDCE6EE);
    auto lighten = [&](QRgb c) { return moveToward(c, white, 0.3); };
    auto darken = [&](QRgb c) { return moveToward(c, black, 0.3); };

    const QRgb darkBackground = tryParseHexColor(m_personal.darkBackgroundColor).value_or(colorOr("surface_color", 0xFF0B0D11));
    const QRgb lightBackground = tryParseHexColor(m_personal.lightBackgroundColor).value_or(colorOr("light_canvas_color", 0xFFF2F7FB));
    const bool plain = !m_branding && !m_personal.primaryColor;
    const QRgb darkSurface = plain ? 0xFF111419 : colorOr("surface_color", 0xFF0B0D11);
    const QRgb darkSurfaceVariant = plain ? 0xFF191D24 : colorOr("card_color", 0xFF111419);

    auto common = [&](ColorScheme& s) {
        s.primary = A;
        s.onPrimary = blackOrWhiteFor(A);
        s.primaryContainer = colorAtPercent(A, 10);
        s.secondary = S;
        s.onSecondary = white;
        s.secondaryContainer = colorAtPercent(S, 10);
        s.tertiary = T;
        s.onTertiary = white;
        s.tertiaryContainer = colorAtPercent(T, 10);
        s.error = E;
        s.onError = white;
        s.shadow = black;
        s.scrim = black;
    };

    ColorScheme dark;
    dark.light = false;
    common(dark);
    dark.onPrimaryContainer = lighten(A);
    dark.onSecondaryContainer = lighten(S);
    dark.onTertiaryContainer = lighten(T);
    dark.errorContainer = colorAtPercent(E, 10);
    dark.onErrorContainer = lighten(E);
    dark.background = darkBackground;
    dark.onBackground = TP;
    dark.surface = darkSurface;
    dark.onSurface = TP;
    dark.surfaceVariant = darkSurfaceVariant;
    dark.onSurfaceVariant = TS;
    dark.outline = colorAtPercent(TS, 30);
    dark.outlineVariant = colorAtPercent(TS, 15);
    dark.inverseSurface = 0xFFE8ECF2;
    dark.onInverseSurface = darkSurface;

    ColorScheme light;
    light.light = true;
    common(light);
    light.onPrimaryContainer = darken(A);
    light.onSecondaryContainer = darken(S);
    light.onTertiaryContainer = darken(T);
    light.errorContainer = 0xFFFEE2E2;
    light.onErrorContainer = 0xFF991B1B;
    light.background = lightBackground;
    light.onBackground = 0xFF111827;
    light.surface = colorOr("light_surface_color", 0xFFFFFFFF);
    light.onSurface = 0xFF111827;
    light.surfaceVariant = colorOr("light_surface_raised_color", 0xFFF7FAFC);
    light.onSurfaceVariant = 0xFF6B7280;
    light.outline = LB;
    light.outlineVariant = colorAtPercent(LB, 65);
    light.inverseSurface = 0xFF111827;
    light.onInverseSurface = 0xFFFFFFFF;

    const QRgb W = colorOr("warning_color", 0xFFF59E0B);
    m_darkScheme = dark;
    m_lightScheme = light;
    m_darkTokens = std::make_shared<const AppThemeTokens>(AppThemeTokens { colorAtPercent(W, 10), W });
    m_lightTokens = std::make_shared<const AppThemeTokens>(AppThemeTokens { colorAtPercent(W, 10), moveToward(W, black, 0.2) });
}

ColorScheme AppThemeController::colorScheme(bool light) const
{
    const auto& scheme = light ? m_lightScheme : m_darkScheme;
    if (scheme)
        return *scheme;
    return light ? ColorScheme::defaultLight() : ColorScheme::defaultDark();
}

std::shared_ptr<const AppThemeTokens> AppThemeController::tokens(bool light) const
{
    const auto& tokens = light ? m_lightTokens : m_darkTokens;
    if (tokens)
        return tokens;
    return light ? AppThemeTokens::defaultLight() : AppThemeTokens::defaultDark();
}

QRgb AppThemeController::primaryColor() const
{
    return brandingColor(m_branding.get(), "primary_color").value_or(kDefaultPrimary);
}

QRgb AppThemeController::accentColor() const
{
    return tryParseHexColor(m_personal.primaryColor).value_or(primaryColor());
}

QRgb AppThemeController::backgroundColor(bool light) const
{
    if (light)
        return brandingColor(m_branding.get(), "light_canvas_color").value_or(0xFFF2F7FB);
    return brandingColor(m_branding.get(), "surface_color").value_or(0xFF0B0D11);
}

QRgb AppThemeController::navigationColor(bool light) const
{
    if (m_branding) {
        if (light)
            return brandingColor(m_branding.get(), "light_surface_color").value_or(0xFFFFFFFF);
        return brandingColor(m_branding.get(), "surface_color").value_or(0xFF0B0D11);
    }
    if (light)
        return 0xFFFFFFFF;
    return m_personal.primaryColor ? 0xFF0B0D11 : 0xFF111419;
}

QRgb AppThemeController::effectiveNavigationColor(bool light) const
{
    const auto& personal = light ? m_personal.lightNavigationColor : m_personal.darkNavigationColor;
    return tryParseHexColor(personal).value_or(navigationColor(light));
}
