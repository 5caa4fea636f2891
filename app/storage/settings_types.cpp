#include "app/storage/settings_types.h"

QString storedThemeText(AppThemeMode mode)
{
    switch (mode) {
    case AppThemeMode::light:
        return QStringLiteral("light");
    case AppThemeMode::dark:
        return QStringLiteral("dark");
    case AppThemeMode::system:
        return QStringLiteral("system");
    }
    return QStringLiteral("dark");
}

AppThemeMode parseThemeMode(const std::optional<QString>& stored)
{
    return appThemeModeFromSetting(stored.value_or(QStringLiteral("dark")));
}

QString storedTunnelModeText(TunnelMode mode)
{
    switch (mode) {
    case TunnelMode::proxyOnly:
        return QStringLiteral("proxy_only");
    case TunnelMode::systemProxy:
        return QStringLiteral("system_proxy");
    case TunnelMode::tun:
        return QStringLiteral("tun");
    }
    return QStringLiteral("system_proxy");
}

QString tunnelModeText(TunnelMode mode)
{
    switch (mode) {
    case TunnelMode::proxyOnly:
        return QStringLiteral("TunnelMode.proxyOnly");
    case TunnelMode::systemProxy:
        return QStringLiteral("TunnelMode.systemProxy");
    case TunnelMode::tun:
        return QStringLiteral("TunnelMode.tun");
    }
    return QStringLiteral("TunnelMode.systemProxy");
}

TunnelMode parseTunnelMode(const std::optional<QString>& stored)
{
    if (!stored)
        return TunnelMode::systemProxy;
    if (*stored == QLatin1String("tun"))
        return TunnelMode::tun;
    if (*stored == QLatin1String("proxy_only"))
        return TunnelMode::proxyOnly;
    return TunnelMode::systemProxy;
}
