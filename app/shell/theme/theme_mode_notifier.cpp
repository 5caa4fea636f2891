#include "app/shell/theme/theme_mode_notifier.h"

ThemeModeNotifier::ThemeModeNotifier(SettingsSource* settings)
    : m_mode(settings->themeMode())
{
    follow(settings);
}

void ThemeModeNotifier::adoptIfOrphaned(SettingsSource* settings)
{
    if (m_settings || !settings)
        return;
    follow(settings);
    if (settings->themeMode() != m_mode) {
        m_mode = settings->themeMode();
        emit changed();
    }
}

void ThemeModeNotifier::follow(SettingsSource* source)
{
    m_settings = source;
    connect(source, &SettingsSource::changed, this, [this] {
        const AppThemeMode mode = settings()->themeMode();
        if (mode == m_mode)
            return;
        m_mode = mode;
        emit changed();
    });
}
