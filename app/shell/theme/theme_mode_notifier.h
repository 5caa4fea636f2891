#pragma once

// Notifies when the settings' theme mode changes; created on the root application's first
// build and kept for the life of the process (it never unsubscribes).

#include "app/shell/sources/settings_source.h"

class ThemeModeNotifier : public QObject {
    Q_OBJECT
public:
    explicit ThemeModeNotifier(SettingsSource *settings);
    SettingsSource *settings() const { return m_settings; }
    AppThemeMode themeMode() const { return m_mode; }

signals:
    void changed();

private:
    SettingsSource *m_settings;
    AppThemeMode m_mode;
};
