#include "app/routing/section/core_routing_hooks.h"

#include "app/core/kiln_core_service.h"
#include "app/log/secure_logger.h"
#include "app/routing/routing_core_port.h"
#include "app/routing/rules/rule_line_parser.h"
#include "app/routing/rules/rule_parse_stats.h"
#include "app/routing/section/core_routing.h"

CoreRoutingHooks routingRulesHooks()
{
    CoreRoutingHooks hooks;
    hooks.parse = [](const QStringList& lines, const QString& label, CoreRoutingEffects& effects) {
        RuleParseStats stats(label);
        const ParsedRuleSet parsed = parseRuleLinesQuiet(lines, stats);
        if (const QString line = stats.logLine(); !line.isEmpty())
            effects.logLines.push_back(line);
        return ParsedRuleTier { parsed.domains, parsed.ips };
    };
    hooks.logTierOverlaps = [](const QStringList& block, const QStringList& direct, const QStringList& proxy, CoreRoutingEffects& effects) {
        effects.mainThreadCalls.push_back([block, direct, proxy] { logRuleTierOverlaps(block, direct, proxy); });
    };
    hooks.logCnDirectShadowing = [](const QStringList& block, const QStringList& proxy, CoreRoutingEffects& effects) {
        effects.mainThreadCalls.push_back([block, proxy] { logCnDirectShadowing(block, proxy); });
    };
    return hooks;
}

Json buildCoreRoutingForCore(const CoreRoutingPort::RoutingInputs& inputs)
{
    CoreRoutingInputs routing;
    routing.chainExitActive = inputs.chainExitActive;
    routing.blockAds = inputs.routeMode == RouteMode::rule;
    routing.routeMode = inputs.routeMode;
    routing.capability = inputs.capability;
    if (inputs.airportRules)
        routing.airportRules = RoutingCorePort::snapshotFromJson(*inputs.airportRules);
    if (inputs.ruleSubscriptions)
        routing.userRuleSubscriptions = userRuleSubscriptionsFromJson(*inputs.ruleSubscriptions);
    CoreRoutingEffects effects;
    Json section = buildCoreRouting(routing, routingRulesHooks(), effects).toJson();
    for (const QString& line : effects.logLines)
        appLog(line);
    for (const auto& call : effects.mainThreadCalls)
        call();
    return section;
}

QList<UserRuleSubscription> userRuleSubscriptionsFromJson(const Json& records)
{
    QList<UserRuleSubscription> subscriptions;
    for (const RuleSubscriptionRouting& ruleSet : RoutingCorePort::ruleSetsFromJson(records))
        subscriptions.push_back({ ruleSet.subscriptionId, ruleSet.rules });
    return subscriptions;
}

Future<std::optional<QList<UserRuleSubscription>>> ruleSubscriptionsForConfig(KilnCoreService& core)
{
    Future<std::optional<Json>> records = core.ruleSubscriptionSnapshot();
    Completer<std::optional<QList<UserRuleSubscription>>> out;
    records.onReady([records, out]() mutable {
        if (records.hasError()) {
            out.fail(records.error());
            return;
        }
        const std::optional<Json>& list = records.result();
        out.complete(list ? std::optional<QList<UserRuleSubscription>>(userRuleSubscriptionsFromJson(*list)) : std::nullopt);
    });
    return out.future();
}
