/*
 * Assembles the core's routing rules as one ordered list in which an earlier rule takes precedence
 * over a later one. buildCoreRouting runs the airport tiers and the user rule sets through the
 * caller's hooks, then pushes their rules around the fixed private and domestic lists and adds a
 * closing proxy rule where one is needed. Block rules carry the tag x0, direct ones d0, proxied
 * ones p0 and lane ones p2. Lane regexes are counted before the user sets are added, because they
 * reduce the budget left for those sets. Log lines and lane codes collect in effects.
 */
#include "app/routing/section/core_routing.h"

#include "app/routing/rules/routing_regex_unsupported.h"

#include <QMap>
#include <QSet>

#include <algorithm>
#include <array>

namespace {

constexpr int kUserRegexBudget = 128;

using Rules = QList<CoreRoutingRule>;

CoreRoutingRule domainRule(const QStringList& domains, const char* tag)
{
    CoreRoutingRule rule;
    rule.domains = domains;
    rule.outboundTag = QString::fromLatin1(tag);
    return rule;
}

CoreRoutingRule ipRule(const QStringList& ips, const char* tag)
{
    CoreRoutingRule rule;
    rule.ips = ips;
    rule.outboundTag = QString::fromLatin1(tag);
    return rule;
}

CoreRoutingRule networkRule(const char* network, const char* tag)
{
    CoreRoutingRule rule;
    rule.network = QString::fromLatin1(network);
    rule.outboundTag = QString::fromLatin1(tag);
    return rule;
}

// An empty list adds nothing, so a tier without domains leaves no rule that has nothing to match.
void appendDomainRule(Rules& rules, const QStringList& domains, const char* tag)
{
    if (!domains.isEmpty())
        rules.push_back(domainRule(domains, tag));
}

void appendIpRule(Rules& rules, const QStringList& ips, const char* tag)
{
    if (!ips.isEmpty())
        rules.push_back(ipRule(ips, tag));
}

struct ParsedTiers {
    ParsedRuleTier block;
    ParsedRuleTier direct;
    ParsedRuleTier proxy;
};

// Domains and IP ranges go to the hook as one list, and its result decides which entry is which.
// Without a parse hook every tier comes out empty, and only the fixed and lane rules remain.
ParsedRuleTier parseTier(
    const CoreRoutingHooks& hooks, const QStringList& domains, const QStringList& ips, const QString& label, CoreRoutingEffects& effects)
{
    if (!hooks.parse)
        return {};
    return hooks.parse(domains + ips, label, effects);
}

enum class TierOwner { airport, userSet };

ParsedTiers parseTiers(const CoreRoutingHooks& hooks, const AirportRuleSnapshot& lists, TierOwner owner, const QString& blockLabel,
    const QString& directLabel, const QString& proxyLabel, CoreRoutingEffects& effects)
{
    ParsedTiers tiers;
    tiers.block = parseTier(hooks, lists.blockDomains, lists.blockIps, blockLabel, effects);
    tiers.direct = parseTier(hooks, lists.directDomains, lists.directIps, directLabel, effects);
    tiers.proxy = parseTier(hooks, lists.proxyDomains, lists.proxyIps, proxyLabel, effects);
    // A user rule set's direct and proxy rules come before its block rules; the airport's block
    // tier comes first.
    const bool userSet = owner == TierOwner::userSet;
    // The two names say who wins a block/direct and a block/proxy overlap. They only label the
    // log: the order in which the rules are pushed decides the outcome, so a change of that order
    // has to be repeated here.
    if (hooks.logTierOverlaps)
        hooks.logTierOverlaps(tiers.block.domains + tiers.block.ips, tiers.direct.domains + tiers.direct.ips,
            tiers.proxy.domains + tiers.proxy.ips, userSet ? QStringLiteral("direct") : QStringLiteral("block"),
            userSet ? QStringLiteral("proxy") : QStringLiteral("block"), effects);
    return tiers;
}

// One instance is passed by reference through all user rule sets, so earlier sets draw on it
// first.
struct RegexBudget {
    int remaining = 0;
    int kept = 0;
    int dropped = 0;
};

// User rule sets share one budget of regular expressions; what is over it is left out.
void addBudgetedDomainRule(Rules& rules, const QStringList& domains, const char* tag, RegexBudget& budget)
{
    QStringList kept;
    for (const QString& entry : domains) {
        if (entry.startsWith(u"regexp:")) {
            // The budget starts at 128 minus the lane regexes and can be negative, so a test for
            // exactly zero would not do. With 130 lane regexes it starts at -2 and each user regex
            // is dropped.
            if (budget.remaining < 1) {
                ++budget.dropped;
                continue;
            }
            --budget.remaining;
            ++budget.kept;
        }
        // Entries that are not regexes pass without being charged, and the order of the list is
        // kept.
        kept.push_back(entry);
    }
    appendDomainRule(rules, kept, tag);
}

void appendUserSubscriptions(
    Rules& rules, const CoreRoutingInputs& inputs, const CoreRoutingHooks& hooks, int laneRegex, CoreRoutingEffects& effects)
{
    if (!inputs.userRuleSubscriptions || inputs.userRuleSubscriptions->isEmpty())
        return;
    RegexBudget budget { kUserRegexBudget - laneRegex, 0, 0 };
    for (const UserRuleSubscription& subscription : *inputs.userRuleSubscriptions) {
        const QString prefix = QStringLiteral("user_sub(") + subscription.id + QStringLiteral(").");
        const ParsedTiers tiers = parseTiers(hooks, subscription.rules, TierOwner::userSet, prefix + QStringLiteral("block"),
            prefix + QStringLiteral("direct"), prefix + QStringLiteral("proxy"), effects);
        // Global mode keeps only the block tier. The ignored direct and proxy lists are not
        // charged to the regex budget, which leaves more of it for block entries.
        if (inputs.routeMode == RouteMode::global) {
            if (!tiers.direct.domains.isEmpty() || !tiers.direct.ips.isEmpty() || !tiers.proxy.domains.isEmpty()
                || !tiers.proxy.ips.isEmpty())
                effects.logLines.push_back(QStringLiteral("[ProxyConfig] Global mode suppresses user routing overrides for subscription ")
                    + subscription.id + QStringLiteral(" (direct/proxy rules ignored; block kept)"));
            addBudgetedDomainRule(rules, tiers.block.domains, "x0", budget);
            appendIpRule(rules, tiers.block.ips, "x0");
            continue;
        }
        // The budget is charged in this order, so a set's block regexes are the first to go when
        // it runs short. With 3 left and 2 direct, 2 proxy and 1 block regexes, both direct ones
        // and one proxy one survive. The IP rules follow the domain rules of all three tiers.
        addBudgetedDomainRule(rules, tiers.direct.domains, "d0", budget);
        addBudgetedDomainRule(rules, tiers.proxy.domains, "p0", budget);
        addBudgetedDomainRule(rules, tiers.block.domains, "x0", budget);
        appendIpRule(rules, tiers.direct.ips, "d0");
        appendIpRule(rules, tiers.proxy.ips, "p0");
        appendIpRule(rules, tiers.block.ips, "x0");
    }
    if (budget.dropped > 0) {
        effects.logLines.push_back(QStringLiteral("[ProxyConfig] Dropped ") + QString::number(budget.dropped)
            + QStringLiteral(" user-subscription regexp rule(s) over the kernel budget of ") + QString::number(kUserRegexBudget)
            + QStringLiteral("; the remaining rules still apply. Emitting them would have made zyn_begin fail outright, i.e. no "
                             "connection at all."));
        if (inputs.laneSplit)
            effects.laneCodes.push_back({ QStringLiteral("lane_tier0_regex_trimmed"),
                Json { { "download_regex", laneRegex }, { "tier0_kept", budget.kept }, { "tier0_dropped", budget.dropped } } });
    }
}

} // namespace

const QStringList& privateRanges()
{
    // Built on the first call and shared afterwards. Initialisation of a local static is
    // thread-safe, so the configuration worker may be the first to call.
    static const QStringList ranges { QStringLiteral("10.0.0.0/8"), QStringLiteral("172.16.0.0/12"), QStringLiteral("192.168.0.0/16"),
        QStringLiteral("127.0.0.0/8"), QStringLiteral("169.254.0.0/16"), QStringLiteral("100.64.0.0/10"), QStringLiteral("::1/128"),
        QStringLiteral("fc00::/7"), QStringLiteral("fe80::/10") };
    return ranges;
}

const QStringList& domesticVideoDomains()
{
    static const QStringList domains = [] {
        // Change the array size together with the list. Too many names fail to compile, but too
        // few leave null pointers at the end, each of which would become a bare "domain:" entry.
        static constexpr std::array<const char*, 45> suffixes { "douyin.com", "douyinpic.com", "douyinvod.com", "douyincdn.com",
            "douyinstatic.com", "douyinliving.com", "iesdouyin.com", "amemv.com", "snssdk.com", "bytedance.com", "bytedance.net",
            "byteimg.com", "bytecdn.cn", "bytedns.net", "bytedns1.com", "bytegecko.com", "bytegoofy.com", "byteoversea.com", "bytescm.com",
            "bytetos.com", "bytexservice.com", "pstatp.com", "ixigua.com", "ixiguavideo.com", "toutiao.com", "toutiaoimg.com",
            "toutiaoimg.cn", "toutiaostatic.com", "toutiaocloud.com", "toutiaovod.com", "zjcdn.com", "zijieapi.com", "zijieimg.com",
            "bdurl.net", "bdxiguaimg.com", "bdxiguastatic.com", "ecombdapi.com", "ecombdimg.com", "feishu.cn", "feishucdn.com",
            "larksuite.com", "volcengine.com", "volccdn.com", "huoshan.com", "yhgfb-cn-static.com" };
        QStringList list;
        for (const char* suffix : suffixes)
            list.push_back(QStringLiteral("domain:") + QString::fromLatin1(suffix));
        return list;
    }();
    return domains;
}

const QStringList& domesticDirectDomains()
{
    static const QStringList domains = QStringList { QStringLiteral("geosite:cn"), QStringLiteral("geosite:apple-cn"),
        QStringLiteral("geosite:google-cn"), QStringLiteral("geosite:tld-cn"), QStringLiteral("geosite:category-games@cn") }
        + domesticVideoDomains();
    return domains;
}

int laneRegexCount(const QList<EntryDownloadRule>& rules, bool regexSupported)
{
    if (!regexSupported)
        return 0;
    // A set, because one expression may appear in several download rules: the same regex listed
    // for port 80 and again for port 443 counts once.
    QSet<QString> domains;
    for (const EntryDownloadRule& rule : rules)
        if (rule.matchKind == EntryDownloadMatchKind::regex)
            domains.insert(rule.domain);
    return static_cast<int>(domains.size());
}

QList<CoreRoutingRule> laneRoutingRules(const std::optional<LaneSplitPlan>& laneSplit, bool regexSupported, CoreRoutingEffects& effects)
{
    Rules rules;
    if (!laneSplit)
        return rules;
    struct Buckets {
        QStringList exact, suffix, regex;
    };
    QMap<QString, Buckets> groups;
    int skipped = 0;
    for (const EntryDownloadRule& rule : laneSplit->downloadRules) {
        QList<int> ports = rule.ports;
        // Sorting makes {443, 80} and {80, 443} share the key "80,443". The numbers are sorted
        // before they become text, since a text sort would put "443" ahead of "80" and the lookup
        // below would miss the group.
        std::sort(ports.begin(), ports.end());
        QStringList parts;
        for (int port : ports)
            parts.push_back(QString::number(port));
        Buckets& buckets = groups[parts.join(u',')];
        switch (rule.matchKind) {
        case EntryDownloadMatchKind::exact:
            buckets.exact.push_back(QStringLiteral("full:") + rule.domain);
            break;
        case EntryDownloadMatchKind::suffix:
            buckets.suffix.push_back(QStringLiteral("domain:") + rule.domain);
            break;
        case EntryDownloadMatchKind::regex:
            if (!regexSupported) {
                ++skipped;
                break;
            }
            buckets.regex.push_back(QStringLiteral("regexp:") + rule.domain);
            break;
        }
    }
    if (skipped > 0)
        effects.laneCodes.push_back({ QStringLiteral("lane_regex_dropped_no_capability"), Json { { "download_regex", skipped } } });
    // The rules come out in this order whatever the order of the plan. A group under another key,
    // such as the empty one of a rule without ports, is passed over.
    for (const char* key : { "80", "443", "80,443" }) {
        auto group = groups.constFind(QString::fromLatin1(key));
        if (group == groups.constEnd())
            continue;
        const QStringList domains = group->exact + group->suffix + group->regex;
        // A group can exist without entries when all its rules were regexes skipped above.
        if (domains.isEmpty())
            continue;
        CoreRoutingRule rule = domainRule(domains, "p2");
        rule.ports = QString::fromLatin1(key);
        rule.laneNetwork = QStringLiteral("tcp");
        // The loop in buildCoreRouting that sets a p2 fallback touches only p0 rules, so this
        // value stays.
        rule.fallbackTag = QStringLiteral("proxy");
        rules.push_back(std::move(rule));
    }
    return rules;
}

// Counts entries rather than distinct expressions, unlike laneRegexCount: a regex present in two
// rules counts twice. Rules that match by IP or network have no domain list and are passed over.
int countRegexRules(const QList<CoreRoutingRule>& rules)
{
    int count = 0;
    for (const CoreRoutingRule& rule : rules) {
        if (!rule.domains)
            continue;
        for (const QString& entry : *rule.domains)
            if (entry.startsWith(u"regexp:"))
                ++count;
    }
    return count;
}

CoreRoutingSection buildCoreRouting(const CoreRoutingInputs& inputs, const CoreRoutingHooks& hooks, CoreRoutingEffects& effects)
{
    const bool ruleMode = inputs.routeMode == RouteMode::rule;
    Rules rules;

    // Built first but added further down, at a place that depends on the mode. Lane regexes the
    // core cannot match are already left out and reported here.
    const Rules laneRules = laneRoutingRules(inputs.laneSplit, inputs.capability.regexSupported, effects);
    const int laneRegex = inputs.laneSplit ? laneRegexCount(inputs.laneSplit->downloadRules, inputs.capability.regexSupported) : 0;

    // With a chain exit UDP is blocked ahead of everything, user rules included, which is why the
    // closing network rule then names only tcp.
    if (inputs.chainExitActive)
        rules.push_back(networkRule("udp", "x0"));

    ParsedTiers airport;
    if (inputs.airportRules && inputs.airportRules->hasAnyRules()) {
        airport = parseTiers(hooks, *inputs.airportRules, TierOwner::airport, QStringLiteral("block(combined)"),
            QStringLiteral("direct(combined)"), QStringLiteral("proxy(combined)"), effects);
        // Only rule mode adds the domestic direct rules, so there is nothing to report in other
        // modes.
        if (ruleMode && hooks.logCnDirectShadowing)
            hooks.logCnDirectShadowing(airport.block.domains + airport.block.ips, airport.proxy.domains + airport.proxy.ips, effects);
    }

    appendUserSubscriptions(rules, inputs, hooks, laneRegex, effects);

    appendDomainRule(rules, airport.block.domains, "x0");
    appendIpRule(rules, airport.block.ips, "x0");
    // Added in every mode, ahead of the closing proxy rule, so that local addresses are not
    // proxied in global mode either. User rules and airport blocks stand before it and can still
    // decide otherwise.
    rules.push_back(ipRule(privateRanges(), "d0"));

    if (ruleMode) {
        rules.push_back(ipRule({ QStringLiteral("geoip:cn") }, "d0"));
        rules.push_back(domainRule(domesticDirectDomains(), "d0"));
        appendDomainRule(rules, airport.direct.domains, "d0");
        appendIpRule(rules, airport.direct.ips, "d0");
        // Lanes follow the direct rules and precede the airport's proxy rules. A download host
        // that is also on the domestic list therefore stays direct, while one that is also on the
        // proxy list takes p2.
        rules.append(laneRules);
        appendDomainRule(rules, airport.proxy.domains, "p0");
        appendIpRule(rules, airport.proxy.ips, "p0");
        // Placed after the direct and proxy tiers, so an ad domain that one of them names is not
        // blocked.
        if (inputs.blockAds)
            rules.push_back(domainRule({ QStringLiteral("geosite:category-ads-all") }, "x0"));
    } else {
        rules.append(laneRules);
    }

    // A network rule matches every connection of its kind, which would leave nothing unmatched for
    // a core with ip-if-non-match support to act on. Rule mode on such a core therefore closes
    // with an IP catch-all, and only when there is a split; otherwise it has no closing rule.
    if (!ruleMode || !inputs.capability.ipIfNonMatchSupported) {
        CoreRoutingRule last = networkRule(inputs.chainExitActive ? "tcp" : "tcp,udp", "p0");
        if (inputs.laneSplit)
            last.fallbackTag = QStringLiteral("p2");
        rules.push_back(std::move(last));
    } else if (inputs.laneSplit) {
        CoreRoutingRule last = ipRule({ QStringLiteral("0.0.0.0/0"), QStringLiteral("::/0") }, "p0");
        last.fallbackTag = QStringLiteral("p2");
        rules.push_back(std::move(last));
    }

    // Has to run after the last push, so that the p0 rules of the user sets and the airport get
    // the fallback as well as the closing one.
    if (inputs.laneSplit)
        for (CoreRoutingRule& rule : rules)
            if (rule.outboundTag == u"p0")
                rule.fallbackTag = QStringLiteral("p2");

    const bool airportBlocks = !airport.block.domains.isEmpty() || !airport.block.ips.isEmpty();
    // Only airport block entries count here. Global mode with blocks from user sets alone still
    // gives "in", as does rule mode in all cases.
    const char* strategy = (!ruleMode && airportBlocks) ? "as" : "in";

    const int regexRules = countRegexRules(rules);
    // Checks the finished list, so regexes from the airport and the user sets are both caught.
    // effects may already hold log lines and lane codes when this throws.
    if (regexRules >= 1 && !inputs.capability.regexSupported)
        throw RoutingRegexUnsupported(regexRules);
    return CoreRoutingSection { QString::fromLatin1(strategy), std::move(rules) };
}
