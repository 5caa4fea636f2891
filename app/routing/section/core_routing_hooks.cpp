#include "app/routing/section/core_routing_hooks.h"

#include "app/log/secure_logger.h"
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
    hooks.logTierOverlaps = [](const QStringList& block, const QStringList& direct, const QStringList& proxy,
                                const QString& blockDirectWinner, const QString& blockProxyWinner, CoreRoutingEffects& effects) {
        effects.mainThreadCalls.push_back([block, direct, proxy, blockDirectWinner, blockProxyWinner] {
            logRuleTierOverlaps(block, direct, proxy, blockDirectWinner, blockProxyWinner);
        });
    };
    hooks.logCnDirectShadowing = [](const QStringList& block, const QStringList& proxy, CoreRoutingEffects& effects) {
        effects.mainThreadCalls.push_back([block, proxy] { logCnDirectShadowing(block, proxy); });
    };
    return hooks;
}

CoreRoutingSection buildCoreRoutingForCore(const CoreRoutingInputs& inputs)
{
    CoreRoutingEffects effects;
    CoreRoutingSection section = buildCoreRouting(inputs, routingRulesHooks(), effects);
    for (const QString& line : effects.logLines)
        appLog(line);
    for (const auto& call : effects.mainThreadCalls)
        call();
    return section;
}
