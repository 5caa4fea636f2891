#pragma once

// What the routing section of the core configuration is built from: the route mode, the
// airport's rule lines, the user's rule sets, a lane split and the core's routing capability.
// Plain values, so the configuration worker gets its own copy.

#include "app/core/route_mode.h"
#include "app/core/routing_capability.h"
#include "app/egress/lane_split_plan.h"
#include "app/routing/rules/airport_rule_snapshot.h"
#include "app/runtime/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

// One rule set's lists, in the airport pack's six tiers.
struct UserRuleSubscription {
    QString id;
    AirportRuleSnapshot rules;
};

// One parsed tier: entries in the core's matching syntax, each list free of repeats.
struct ParsedRuleTier {
    QStringList domains;
    QStringList ips;
};

// What a build wants written or recorded; the caller replays it on the main thread.
struct CoreRoutingEffects {
    QStringList logLines;
    QList<std::pair<QString, Json>> laneCodes; // code, details (null when none)
    // Calls that must run on the main thread (the rule logs), in order, after the log lines.
    QList<std::function<void()>> mainThreadCalls;
};

// The rule parser and the overlap logs of the routing rules. They run on the build's thread
// and leave what must reach the log in effects.
struct CoreRoutingHooks {
    std::function<ParsedRuleTier(const QStringList& lines, const QString& label, CoreRoutingEffects& effects)> parse;
    // The winners name the tier that takes an entry the block tier shares with direct and
    // with proxy: "block" for the airport's tiers, "direct" and "proxy" for a user rule set,
    // whose block rules come after its direct and proxy rules.
    std::function<void(const QStringList& block, const QStringList& direct, const QStringList& proxy, const QString& blockDirectWinner,
        const QString& blockProxyWinner, CoreRoutingEffects& effects)>
        logTierOverlaps;
    std::function<void(const QStringList& block, const QStringList& proxy, CoreRoutingEffects& effects)> logCnDirectShadowing;
};

struct CoreRoutingInputs {
    bool chainExitActive = false;
    bool blockAds = false;
    std::optional<LaneSplitPlan> laneSplit;
    RouteMode routeMode = RouteMode::rule;
    RoutingCapability capability;
    std::optional<AirportRuleSnapshot> airportRules;
    std::optional<QList<UserRuleSubscription>> userRuleSubscriptions;
};
