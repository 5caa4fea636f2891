#pragma once

// Whether traffic follows the routing rules or all of it goes through the proxy.

#include <QString>

enum class RouteMode { global, rule };

// "global" or "rule", as payloads and logs name it.
inline QString routeModeName(RouteMode mode)
{
    return mode == RouteMode::global ? QStringLiteral("global") : QStringLiteral("rule");
}
