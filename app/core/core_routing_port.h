#pragma once

// What the core service asks of the routing rules: the routing section of a routing hot
// reload, the user's rule sets as records, and the geographic capability check.
//
// Threads: main thread.

#include "app/core/core_routing_section.h"
#include "app/core/route_mode.h"
#include "app/core/routing_capability.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <functional>
#include <optional>

class CoreRoutingPort {
public:
    // What the core service knows of its session when the section is built.
    struct SessionRouting {
        bool chainExitActive = false;
        RouteMode routeMode = RouteMode::rule;
        RoutingCapability capability;
    };
    // The section over the rules gathered before, for the session as it stands then.
    using SectionBuild = std::function<CoreRoutingSection(const SessionRouting& session)>;

    virtual ~CoreRoutingPort() = default;

    // Gathers what a section is built from: the airport rule snapshot for a connect without the
    // default groups the user disabled (waits up to 3 s for a refresh in flight) and the user's
    // active rule sets. A failure of the rule sets is logged and passed on.
    virtual Future<SectionBuild> gatherRouting() = 0;
    // The user's active rule-set subscriptions with their entries, or none.
    virtual Future<std::optional<Json>> ruleSubscriptionSnapshot() = 0;
    // Compares the geographic databases the capabilities report with the required ones.
    virtual void geoDiagCheck(const Json& capabilities) = 0;
};
