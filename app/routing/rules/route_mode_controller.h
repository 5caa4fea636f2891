#pragma once

// The route mode of the root shell: shows rule mode as global while TUN runs on a core that
// cannot route by rules in TUN mode, and keeps the user's own choice stored meanwhile, so
// rule mode comes back once the core supports it or TUN is left.
//
// Threads: main thread only.

#include "app/core/route_mode.h"
#include "app/runtime/future.h"

#include <functional>

class SettingsService;

class RouteModeController {
public:
    RouteModeController(SettingsService& settings, std::function<bool()> tunRuleRoutingUnsupported);

    // The stored mode, as it takes effect now.
    void load();
    // Global for a rule request while TUN rule routing is unsupported, else the request.
    RouteMode effectiveMode(RouteMode requested) const;
    // Shows the effective mode and stores the choice itself.
    Future<bool> select(RouteMode choice);

    RouteMode mode() const { return m_mode; }

    // "global" gives global; anything else, nothing stored included, gives rule.
    static RouteMode parseStored(const QString& stored);

private:
    SettingsService& m_settings;
    std::function<bool()> m_tunRuleRoutingUnsupported;
    RouteMode m_mode = RouteMode::rule;
};
