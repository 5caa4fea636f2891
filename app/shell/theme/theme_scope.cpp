#include "app/shell/theme/theme_scope.h"

#include "app/shell/theme/clock_animation.h"

#include <QSignalBlocker>

ThemeScope::ThemeScope()
    : m_from(AppColors::darkDefaults())
    , m_shown(AppColors::darkDefaults())
    , m_fromTokens(*AppThemeTokens::defaultDark())
    , m_shownTokens(*AppThemeTokens::defaultDark())
    , m_animation(new ClockAnimation(kTransition, this))
{
    connect(m_animation, &ClockAnimation::valueChanged, this, &ThemeScope::step);
}

ThemeScope::~ThemeScope() = default;

ThemeScope& ThemeScope::instance()
{
    static ThemeScope* scope = new ThemeScope;
    return *scope;
}

bool ThemeScope::isTransitioning() const
{
    return m_animation->isRunning();
}

void ThemeScope::setTheme(AppThemePtr theme, bool animate)
{
    if (!theme || theme == m_theme)
        return;
    const bool first = !m_theme;
    m_theme = std::move(theme);
    m_from = m_shown;
    m_fromTokens = m_shownTokens;
    m_animation->stop();
    if (first || !animate) {
        step(1.0);
        return;
    }
    // Restart from the colours on screen, so a change during a transition does not jump.
    m_animation->setDuration(kTransition);
    m_animation->stop();
    // progress back to 0 by a zero-length reverse, without notifying twice
    QSignalBlocker block(m_animation);
    m_animation->setDuration(Duration(0));
    m_animation->reverse();
    m_animation->setDuration(kTransition);
    block.unblock();
    m_animation->forward();
}

void ThemeScope::step(double t)
{
    if (!m_theme)
        return;
    m_shown = m_from.lerp(m_theme->colors, t);
    m_shownTokens = m_fromTokens.lerp(*m_theme->tokens, t);
    emit colorsChanged();
}

AppThemeTokens appThemeExtension(const QWidget*)
{
    return ThemeScope::instance().tokens();
}

ColorScheme themeColorScheme(const QWidget*)
{
    const AppThemePtr& theme = ThemeScope::instance().theme();
    return theme ? theme->scheme : ColorScheme::defaultDark();
}
