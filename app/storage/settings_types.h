#pragma once

// The theme enumeration is the one the screens already use.
#include "app/storage/app_theme_mode.h"

#include <QString>

#include <optional>

enum class TunnelMode { proxyOnly, systemProxy, tun };

// "light", "dark", "system" as stored (appThemeModeText gives the form printed in logs).
QString storedThemeText(AppThemeMode mode);
// Absent counts as "dark"; exactly "light" or "system", anything else dark.
AppThemeMode parseThemeMode(const std::optional<QString>& stored);

// "proxy_only", "system_proxy", "tun" as stored; "TunnelMode.tun" as printed in logs.
QString storedTunnelModeText(TunnelMode mode);
QString tunnelModeText(TunnelMode mode);
// Exact, case-sensitive: "tun", "proxy_only"; absent, empty and every other text give systemProxy.
TunnelMode parseTunnelMode(const std::optional<QString>& stored);
