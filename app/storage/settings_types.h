#pragma once

#include <QString>

#include <optional>

enum class AppThemeMode { light, dark, system };
enum class TunnelMode { proxyOnly, systemProxy, tun };

// "light", "dark", "system" as stored; "AppThemeMode.dark" as printed in logs.
QString storedThemeText(AppThemeMode mode);
QString themeModeText(AppThemeMode mode);
// Absent counts as "dark"; exactly "light" or "system", anything else dark.
AppThemeMode parseThemeMode(const std::optional<QString> &stored);

// "proxy_only", "system_proxy", "tun" as stored; "TunnelMode.tun" as printed in logs.
QString storedTunnelModeText(TunnelMode mode);
QString tunnelModeText(TunnelMode mode);
// Exact, case-sensitive: "tun", "proxy_only"; absent, empty and every other text give systemProxy.
TunnelMode parseTunnelMode(const std::optional<QString> &stored);
