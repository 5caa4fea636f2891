#pragma once

// Turns the operator's branding and the user's personal colours into one colour scheme
// and one token set per brightness. Schemes are recomputed only inside update(); the
// getters never compute.
//
// Threads: main thread only. changed() is emitted synchronously from update().

#include "app/presenters/theme_branding.h"
#include "app/shell/theme/app_theme_tokens.h"
#include "app/shell/theme/color_scheme.h"
#include "app/storage/personal_theme_colors.h"

#include <QObject>

class AppThemeController : public QObject {
    Q_OBJECT
public:
    AppThemeController() = default;
    static AppThemeController& instance();

    void update(ThemeBrandingPtr branding, const PersonalThemeColors& personal);

    ColorScheme colorScheme(bool light) const;
    std::shared_ptr<const AppThemeTokens> tokens(bool light) const;

    QRgb primaryColor() const;
    QRgb accentColor() const;
    QRgb backgroundColor(bool light) const;
    QRgb navigationColor(bool light) const;
    QRgb effectiveNavigationColor(bool light) const;

    const ThemeBrandingPtr& branding() const { return m_branding; }
    const PersonalThemeColors& personal() const { return m_personal; }

signals:
    void changed();

private:
    void recompute();
    std::optional<QRgb> brandingColor(const ThemeBranding* branding, const char* key) const;

    ThemeBrandingPtr m_branding;
    PersonalThemeColors m_personal;
    std::optional<ColorScheme> m_lightScheme, m_darkScheme;
    std::shared_ptr<const AppThemeTokens> m_lightTokens, m_darkTokens;
};
