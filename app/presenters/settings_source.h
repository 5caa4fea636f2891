#pragma once

// What the screen layer reads of the settings service: language, theme mode and personal
// colours, and a notification after every change. The settings service (or an adapter over
// it) is installed once at start-up; until then the defaults apply (dark, no language).
//
// Threads: main thread. changed() after every settings change, synchronously.

#include "app/storage/app_theme_mode.h"
#include "app/storage/personal_theme_colors.h"

#include <QObject>

class SettingsSource : public QObject {
    Q_OBJECT
public:
    // nullopt (or "auto") follows the system.
    virtual std::optional<QString> language() const = 0;
    virtual AppThemeMode themeMode() const = 0;
    virtual PersonalThemeColors personalThemeColors() const = 0;

    // The process-wide source: the installed one, else one that holds the defaults.
    static SettingsSource& instance();
    static void setInstance(SettingsSource* source);

signals:
    void changed();
};
