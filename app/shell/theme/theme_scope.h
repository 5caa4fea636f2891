#pragma once

// The theme in effect for the window, with the 200 ms linear transition between themes:
// while it runs, colors() is the old palette interpolated toward the new one.
// Widgets paint from colors() at paint time and repaint on colorsChanged(); nothing is rebuilt.
//
// Threads: main thread. colorsChanged() fires synchronously from setTheme() and from the
// transition's clock ticks.

#include "app/runtime/clock.h"
#include "app/shell/theme/app_theme.h"

#include <QObject>

class ClockAnimation;
class QWidget;

class ThemeScope : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kTransition { 200 };

    ThemeScope();
    ~ThemeScope() override;
    static ThemeScope& instance();

    // Installs theme; the same object again does nothing. animate=false switches at once.
    void setTheme(AppThemePtr theme, bool animate = true);
    const AppThemePtr& theme() const { return m_theme; }

    AppColors colors() const { return m_shown; }
    AppColors colorsFor(const QWidget*) const { return m_shown; }
    AppThemeTokens tokens() const { return m_shownTokens; }
    bool isLight() const { return m_theme ? m_theme->light : false; }
    bool isTransitioning() const;

signals:
    void colorsChanged();

private:
    void step(double t);

    AppThemePtr m_theme;
    AppColors m_from, m_shown;
    AppThemeTokens m_fromTokens, m_shownTokens;
    ClockAnimation* m_animation;
};

// The token set of the theme in effect.
AppThemeTokens appThemeExtension(const QWidget* widget = nullptr);
// The colour scheme of the theme in effect (the dark default before any theme is set).
ColorScheme themeColorScheme(const QWidget* widget = nullptr);
