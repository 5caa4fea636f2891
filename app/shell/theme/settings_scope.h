#pragma once

// Placed on a widget (the root application's window) so that descendants find the theme
// mode notifier, and through it the settings. A lookup registers the looking widget for a
// repaint whenever the theme mode changes.

#include "app/shell/theme/theme_mode_notifier.h"

#include <QPointer>

class QWidget;

class SettingsScope : public QObject {
    Q_OBJECT
public:
    SettingsScope(QWidget* host, ThemeModeNotifier* notifier);
    ThemeModeNotifier* notifier() const { return m_notifier; }

    // The nearest scope at or above widget, registering widget for repaints; nullptr if none.
    static SettingsScope* lookup(const QWidget* widget);

private:
    QPointer<ThemeModeNotifier> m_notifier;
};

// Light for the mode light, dark for dark, the platform's brightness for system.
bool isLightThemeFor(const QWidget* widget, const SettingsSource& settings);
// The settings through the nearest SettingsScope, else the process-wide settings.
bool isLightTheme(const QWidget* widget);
