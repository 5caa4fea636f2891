#pragma once

// What the routing section's tests and the configuration build's tests share: the nine private
// ranges as the section writes them, a small stand-in for the rule-line parser, rule lists and
// a lane plan.

#include "app/routing/section/core_routing_inputs.h"
#include "tests/nodes/node_test_util.h"

#include <initializer_list>
#include <utility>

inline constexpr const char* kPrivate
    = R"(["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8","169.254.0.0/16","100.64.0.0/10","::1/128","fc00::/7","fe80::/10"])";

// A small stand-in for the routing rules' parser: IP-looking lines to the IP list, bare names
// become suffix rules, prefixed lines stay; repeats dropped.
inline ParsedRuleTier testParse(const QStringList& lines, const QString&, CoreRoutingEffects&)
{
    ParsedRuleTier tier;
    for (const QString& line : lines) {
        const bool ip = line.startsWith(u"geoip:") || line.contains(u'/') || (!line.isEmpty() && line.front().isDigit());
        QStringList& list = ip ? tier.ips : tier.domains;
        const QString entry = ip || line.contains(u':') ? line : QStringLiteral("domain:") + line;
        if (!list.contains(entry))
            list.push_back(entry);
    }
    return tier;
}

inline CoreRoutingHooks testHooks()
{
    CoreRoutingHooks hooks;
    hooks.parse = testParse;
    return hooks;
}

inline QStringList list(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* item : items)
        out.push_back(QString::fromUtf8(item));
    return out;
}

inline AirportRuleSnapshot ruleLists(std::initializer_list<std::pair<QStringList AirportRuleSnapshot::*, QStringList>> parts)
{
    AirportRuleSnapshot lists;
    for (const auto& [member, lines] : parts)
        lists.*member = lines;
    return lists;
}

inline LaneSplitPlan lanePlan(QList<EntryDownloadRule> rules)
{
    ServerNodeExtras extras;
    extras.uuid = QStringLiteral("pw2");
    return LaneSplitPlan { makeNode("shadowsocks", "{}", extras, "lane.example", 8389, "lane"), std::move(rules),
        QStringLiteral("pool-a") };
}
