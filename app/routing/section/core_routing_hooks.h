#pragma once

// The routing rules' parser and overlap logs as the routing section's hooks, and the section
// built with them on the main thread (a routing reload or a lane comparison).

#include "app/core/core_routing_section.h"
#include "app/routing/section/core_routing_inputs.h"

// parseRuleLinesQuiet with its statistics line, and the overlap logs deferred to the main thread.
CoreRoutingHooks routingRulesHooks();

// buildCoreRouting with routingRulesHooks, replaying its log lines at once (the caller is on
// the main thread). Its lane codes are not recorded: no lane plan reaches a routing reload in
// this build (the entry pool that makes one is not built).
CoreRoutingSection buildCoreRoutingForCore(const CoreRoutingInputs& inputs);
