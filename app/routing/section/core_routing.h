#pragma once

// The routing section ("R") of the core configuration: rules in the fixed order the core
// evaluates them, from the airport tiers, the user's rule sets, the lane split and the fixed
// private and domestic lists. Pure: it reads its arguments and reports its log lines and lane
// codes through effects, so it can run on the configuration worker.

#include "app/core/core_routing_section.h"
#include "app/routing/section/core_routing_inputs.h"

// Throws RoutingRegexUnsupported when regular-expression rules remain and the core cannot
// match them.
CoreRoutingSection buildCoreRouting(const CoreRoutingInputs& inputs, const CoreRoutingHooks& hooks, CoreRoutingEffects& effects);

// The lane rules of the split (ports 80, 443 and "80,443" only).
QList<CoreRoutingRule> laneRoutingRules(const std::optional<LaneSplitPlan>& laneSplit, bool regexSupported, CoreRoutingEffects& effects);
// Distinct regular-expression domains of the download rules; 0 without regex support.
int laneRegexCount(const QList<EntryDownloadRule>& rules, bool regexSupported);
// "regexp:" entries across the domain lists of the rules.
int countRegexRules(const QList<CoreRoutingRule>& rules);

// The nine private ranges that always go direct.
const QStringList& privateRanges();
// The 45 "domain:" suffixes of the domestic short-video platform, shared with the DNS section.
const QStringList& domesticVideoDomains();
// The 50 domains routed direct in rule mode.
const QStringList& domesticDirectDomains();
