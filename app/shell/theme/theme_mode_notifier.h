#pragma once

// Notifies when the settings' theme mode changes; created on the root application's first
// build and kept for the life of the process (it never unsubscribes).

#include "app/presenters/settings_source.h"

#include <QPointer>

class ThemeModeNotifier : public QObject {
    Q_OBJECT
public:
    explicit ThemeModeNotifier(SettingsSource* settings);
    // The settings it follows; the process-wide source once those are gone.
    SettingsSource* settings() const { return m_settings ? m_settings.data() : &SettingsSource::instance(); }
    // Follows settings from now on, when the ones it was created with are gone.
    void adoptIfOrphaned(SettingsSource* settings);
    AppThemeMode themeMode() const { return m_mode; }

signals:
    void changed();

private:
    void follow(SettingsSource* settings);

    QPointer<SettingsSource> m_settings;
    AppThemeMode m_mode;
};
