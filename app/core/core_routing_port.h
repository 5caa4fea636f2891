#pragma once

// What the core service asks of the routing rules and of the configuration builder for a
// routing hot reload, and the geographic capability check.
//
// Threads: main thread.

#include "app/core/route_mode.h"
#include "app/core/routing_capability.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <optional>

class CoreRoutingPort {
public:
    struct RoutingInputs {
        bool chainExitActive = false;
        bool ruleMode = true;
        std::optional<Json> lanePlan;
        RouteMode routeMode = RouteMode::rule;
        RoutingCapability capability;
        std::optional<Json> airportRules;
        std::optional<Json> ruleSubscriptions;
    };

    virtual ~CoreRoutingPort() = default;

    // The airport rule snapshot for a connect without the default groups the user disabled
    // (waits up to 3 s for a refresh in flight); none when there is none.
    virtual Future<std::optional<Json>> rulesForConnect() = 0;
    // The user's active rule-set subscriptions with their entries, or none.
    virtual Future<std::optional<Json>> ruleSubscriptionSnapshot() = 0;
    // The routing section of the core configuration.
    virtual Json buildCoreRouting(const RoutingInputs& inputs) = 0;
    // Compares the geographic databases the capabilities report with the required ones.
    virtual void geoDiagCheck(const Json& capabilities) = 0;
};
