#pragma once

// The routing section ("R") of the core configuration: rules in the fixed order the core
// evaluates them, from the airport tiers, the user's rule sets, the lane split and the fixed
// private and domestic lists. Pure: it reads its arguments and reports its log lines and lane
// codes through effects, so it can run on the configuration worker.

#include "app/routing/section/core_routing_inputs.h"

// {"ds", "rl"}. Throws RoutingRegexUnsupported when regular-expression rules remain and the
// core cannot match them.
Json buildCoreRouting(const CoreRoutingInputs& inputs, const CoreRoutingHooks& hooks, CoreRoutingEffects& effects);

// The lane rules of the split (ports 80, 443 and "80,443" only).
Json laneRoutingRules(const std::optional<LaneSplitPlan>& laneSplit, bool regexSupported, CoreRoutingEffects& effects);
// Distinct regular-expression domains of the download rules; 0 without regex support.
int laneRegexCount(const QList<EntryDownloadRule>& rules, bool regexSupported);
// "regexp:" entries across the "do" lists of the rules.
int countRegexRules(const Json& rules);

// The nine private ranges that always go direct.
const QStringList& privateRanges();
// The 45 "domain:" suffixes of the domestic short-video platform, shared with the DNS section.
const QStringList& domesticVideoDomains();
// The 50 domains routed direct in rule mode.
const QStringList& domesticDirectDomains();
