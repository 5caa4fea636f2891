#include "app/shell/theme/theme_mode_notifier.h"

ThemeModeNotifier::ThemeModeNotifier(SettingsSource *settings) : m_settings(settings), m_mode(settings->themeMode())
{
    connect(settings, &SettingsSource::changed, this, [this] {
        const AppThemeMode mode = m_settings->themeMode();
        if (mode == m_mode)
            return;
        m_mode = mode;
        emit changed();
    });
}
