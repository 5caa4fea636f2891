#pragma once

#include <QString>

// How a connection routes: by the rules, or everything through the proxy except what is
// blocked. Stored as "rule" or "global".
enum class RouteMode { rule, global };

inline QString storedRouteModeText(RouteMode mode)
{
    return mode == RouteMode::global ? QStringLiteral("global") : QStringLiteral("rule");
}
// "global" gives global; anything else, nothing stored included, gives rule.
inline RouteMode parseRouteMode(const QString& stored)
{
    return stored == u"global" ? RouteMode::global : RouteMode::rule;
}
