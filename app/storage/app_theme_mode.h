#pragma once

#include <QString>

// The user's theme choice, in this order.
enum class AppThemeMode { light, dark, system };

inline QString appThemeModeText(AppThemeMode mode)
{
    switch (mode) {
    case AppThemeMode::light:
        return QStringLiteral("AppThemeMode.light");
    case AppThemeMode::dark:
        return QStringLiteral("AppThemeMode.dark");
    case AppThemeMode::system:
        return QStringLiteral("AppThemeMode.system");
    }
    return {};
}

// The stored setting: "light" and "system" as such, anything else (or nothing) is dark.
inline AppThemeMode appThemeModeFromSetting(const QString& stored)
{
    if (stored == QLatin1String("light"))
        return AppThemeMode::light;
    if (stored == QLatin1String("system"))
        return AppThemeMode::system;
    return AppThemeMode::dark;
}
