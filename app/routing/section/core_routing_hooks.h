#pragma once

// The routing rules' parser and overlap logs as the routing section's hooks, and the section
// built from the core service's routing inputs (a routing reload or a lane comparison).

#include "app/core/core_routing_port.h"
#include "app/routing/section/core_routing_inputs.h"
#include "app/runtime/future.h"

class KilnCoreService;

// parseRuleLinesQuiet with its statistics line, and the overlap logs deferred to the main thread.
CoreRoutingHooks routingRulesHooks();

// buildCoreRouting over the core service's JSON forms of the rules and rule sets, replaying
// its log lines at once (the caller is on the main thread). A lane plan in JSON form is not
// read: the entry pool that makes one is not part of this build.
Json buildCoreRoutingForCore(const CoreRoutingPort::RoutingInputs& inputs);

// The core service's rule-set records in the configuration builder's form.
QList<UserRuleSubscription> userRuleSubscriptionsFromJson(const Json& records);
// KilnCoreService.ruleSubscriptionSnapshot in the builder's form; a failure passes on.
Future<std::optional<QList<UserRuleSubscription>>> ruleSubscriptionsForConfig(KilnCoreService& core);
