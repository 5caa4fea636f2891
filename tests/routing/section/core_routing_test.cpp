#include "app/routing/rules/routing_regex_unsupported.h"
#include "app/routing/section/core_routing.h"
#include "app/routing/section/core_routing_hooks.h"
#include "tests/routing/section/routing_section_test_support.h"
#include "tests/support/app_log_capture.h"

#include <gtest/gtest.h>

namespace {

CoreRoutingInputs routingInputs(RouteMode mode, bool blockAds = false)
{
    CoreRoutingInputs inputs;
    inputs.routeMode = mode;
    inputs.blockAds = blockAds;
    return inputs;
}

std::string rulesOf(const CoreRoutingInputs& inputs)
{
    CoreRoutingEffects effects;
    return compact(buildCoreRouting(inputs, testHooks(), effects).toJson());
}

} // namespace

TEST(CoreRouting, GlobalModeCases)
{
    CoreRoutingInputs inputs = routingInputs(RouteMode::global);
    EXPECT_EQ(rulesOf(inputs),
        std::string(R"({"ds":"in","rl":[{"tp":"f","ip":)") + kPrivate + R"(,"ot":"d0"},{"tp":"f","network":"tcp,udp","ot":"p0"}]})");

    inputs.airportRules = ruleLists({ { &AirportRuleSnapshot::directDomains, list({ "d.example" }) },
        { &AirportRuleSnapshot::blockDomains, list({ "ads.example" }) }, { &AirportRuleSnapshot::proxyIps, list({ "1.2.3.0/24" }) } });
    inputs.chainExitActive = true;
    EXPECT_EQ(rulesOf(inputs),
        std::string(
            R"({"ds":"as","rl":[{"tp":"f","network":"udp","ot":"x0"},{"tp":"f","do":["domain:ads.example"],"ot":"x0"},{"tp":"f","ip":)")
            + kPrivate + R"(,"ot":"d0"},{"tp":"f","network":"tcp","ot":"p0"}]})");
}

TEST(CoreRouting, RuleModeOrderGolden)
{
    CoreRoutingInputs inputs = routingInputs(RouteMode::rule, true);
    inputs.capability.ipIfNonMatchSupported = true;
    inputs.capability.regexSupported = true;
    inputs.airportRules = ruleLists(
        { { &AirportRuleSnapshot::directDomains, list({ "d.example" }) }, { &AirportRuleSnapshot::directIps, list({ "5.5.5.0/24" }) },
            { &AirportRuleSnapshot::blockDomains, list({ "b.example" }) }, { &AirportRuleSnapshot::proxyDomains, list({ "p.example" }) },
            { &AirportRuleSnapshot::blockIps, list({ "6.6.6.6" }) }, { &AirportRuleSnapshot::proxyIps, list({ "7.7.0.0/16" }) } });
    inputs.userRuleSubscriptions = QList<UserRuleSubscription> { { QStringLiteral("u1"),
        ruleLists({ { &AirportRuleSnapshot::directDomains, list({ "ud.example" }) },
            { &AirportRuleSnapshot::blockDomains, list({ "regexp:^x$" }) },
            { &AirportRuleSnapshot::proxyIps, list({ "8.8.4.0/24" }) } }) } };
    CoreRoutingEffects effects;
    const Json routing = buildCoreRouting(inputs, testHooks(), effects).toJson();
    EXPECT_EQ(routing["ds"], "in");
    const Json& rl = routing["rl"];
    std::vector<std::string> shape;
    for (const Json& rule : rl) {
        const std::string tag = rule["ot"];
        std::string first = rule.contains("do") ? rule["do"][0].get<std::string>()
            : rule.contains("ip")               ? rule["ip"][0].get<std::string>()
                                                : "";
        shape.push_back(tag + " " + first);
    }
    EXPECT_EQ(shape,
        (std::vector<std::string> { "d0 domain:ud.example", "x0 regexp:^x$", "p0 8.8.4.0/24", "x0 domain:b.example", "x0 6.6.6.6",
            "d0 10.0.0.0/8", "d0 geoip:cn", "d0 geosite:cn", "d0 domain:d.example", "d0 5.5.5.0/24", "p0 domain:p.example", "p0 7.7.0.0/16",
            "x0 geosite:category-ads-all" }));
    const Json& domestic = rl[7]["do"];
    ASSERT_EQ(domestic.size(), 50u);
    EXPECT_EQ(compact(Json(std::vector<Json>(domestic.begin(), domestic.begin() + 5))),
        R"(["geosite:cn","geosite:apple-cn","geosite:google-cn","geosite:tld-cn","geosite:category-games@cn"])");
    EXPECT_EQ(compact(rl[12]), R"({"tp":"f","do":["geosite:category-ads-all"],"ot":"x0"})");

    // Without ip_if_non_match the catch-all closes the list.
    inputs.capability.ipIfNonMatchSupported = false;
    EXPECT_TRUE(rulesOf(inputs).ends_with(R"({"tp":"f","network":"tcp,udp","ot":"p0"}]})"));
}

TEST(CoreRouting, LaneSplitRules)
{
    CoreRoutingInputs inputs = routingInputs(RouteMode::rule, true);
    inputs.capability.ipIfNonMatchSupported = true;
    inputs.capability.regexSupported = false;
    inputs.airportRules = ruleLists({ { &AirportRuleSnapshot::proxyDomains, list({ "p.example" }) } });
    inputs.laneSplit = lanePlan({ { QStringLiteral("dl.example"), EntryDownloadMatchKind::suffix, { 443, 80 } },
        { QStringLiteral("x.example"), EntryDownloadMatchKind::exact, { 80, 443 } },
        { QStringLiteral("^r$"), EntryDownloadMatchKind::regex, { 443 } },
        { QStringLiteral("odd.example"), EntryDownloadMatchKind::suffix, { 8080 } },
        { QStringLiteral("h.example"), EntryDownloadMatchKind::suffix, { 443 } } });
    CoreRoutingEffects effects;
    const Json rl = buildCoreRouting(inputs, testHooks(), effects).toJson()["rl"];
    // Lane rules sit between the airport direct and proxy tiers; 443 before "80,443".
    EXPECT_EQ(compact(rl[3]), R"({"tp":"f","do":["domain:h.example"],"p":"443","n":"tcp","ot":"p2","fallbackTag":"proxy"})");
    EXPECT_EQ(
        compact(rl[4]), R"({"tp":"f","do":["full:x.example","domain:dl.example"],"p":"80,443","n":"tcp","ot":"p2","fallbackTag":"proxy"})");
    EXPECT_EQ(compact(rl[5]), R"({"tp":"f","do":["domain:p.example"],"ot":"p0","fallbackTag":"p2"})");
    EXPECT_EQ(compact(rl[rl.size() - 1]), R"({"tp":"f","ip":["0.0.0.0/0","::/0"],"ot":"p0","fallbackTag":"p2"})");
    ASSERT_EQ(effects.laneCodes.size(), 1);
    EXPECT_EQ(effects.laneCodes[0].first, QStringLiteral("lane_regex_dropped_no_capability"));
    EXPECT_EQ(compact(effects.laneCodes[0].second), R"({"download_regex":1})");

    inputs.routeMode = RouteMode::global;
    inputs.blockAds = false;
    const Json global = buildCoreRouting(inputs, testHooks(), effects).toJson()["rl"];
    EXPECT_EQ(compact(global[global.size() - 1]), R"({"tp":"f","network":"tcp,udp","ot":"p0","fallbackTag":"p2"})");
    EXPECT_EQ(global[1]["ot"], "p2");
}

TEST(CoreRouting, RegexBudgetAndCapability)
{
    QList<EntryDownloadRule> laneRules;
    for (int i = 0; i < 40; ++i)
        laneRules.push_back({ QStringLiteral("^lane%1$").arg(i), EntryDownloadMatchKind::regex, { 443 } });
    laneRules.push_back({ QStringLiteral("^lane0$"), EntryDownloadMatchKind::regex, { 80 } }); // same domain counts once
    QStringList userRegex;
    for (int i = 0; i < 95; ++i)
        userRegex.push_back(QStringLiteral("regexp:^u%1$").arg(i));
    CoreRoutingInputs inputs = routingInputs(RouteMode::rule);
    inputs.capability.regexSupported = true;
    inputs.laneSplit = lanePlan(laneRules);
    inputs.userRuleSubscriptions
        = QList<UserRuleSubscription> { { QStringLiteral("a"), ruleLists({ { &AirportRuleSnapshot::proxyDomains, userRegex } }) } };
    CoreRoutingEffects effects;
    const Json rl = buildCoreRouting(inputs, testHooks(), effects).toJson()["rl"];
    ASSERT_EQ(rl[0]["do"].size(), 88u);
    EXPECT_EQ(rl[0]["do"].back(), "regexp:^u87$");
    ASSERT_EQ(effects.logLines.size(), 1);
    EXPECT_EQ(effects.logLines[0],
        QStringLiteral("[ProxyConfig] Dropped 7 user-subscription regexp rule(s) over the kernel budget of 128; the remaining rules still "
                       "apply. Emitting them would have made zyn_begin fail outright, i.e. no connection at all."));
    ASSERT_EQ(effects.laneCodes.size(), 1);
    EXPECT_EQ(compact(effects.laneCodes[0].second), R"({"download_regex":40,"tier0_kept":88,"tier0_dropped":7})");

    // One user regular expression on a core without regex support fails the build.
    CoreRoutingInputs plain = routingInputs(RouteMode::rule);
    plain.userRuleSubscriptions = QList<UserRuleSubscription> { { QStringLiteral("a"),
        ruleLists({ { &AirportRuleSnapshot::blockDomains, list({ "regexp:^a$" }) } }) } };
    try {
        rulesOf(plain);
        FAIL();
    } catch (const RoutingRegexUnsupported& error) {
        EXPECT_EQ(error.ruleCount(), 1);
        EXPECT_EQ(error.code(), QStringLiteral("routing_regex_unsupported"));
    }
}

TEST(CoreRouting, GlobalModeSuppressesUserOverrides)
{
    CoreRoutingInputs inputs = routingInputs(RouteMode::global);
    inputs.userRuleSubscriptions = QList<UserRuleSubscription> {
        { QStringLiteral("only-direct"), ruleLists({ { &AirportRuleSnapshot::directDomains, list({ "d.example" }) } }) },
        { QStringLiteral("blocks"),
            ruleLists({ { &AirportRuleSnapshot::blockDomains, list({ "b.example" }) },
                { &AirportRuleSnapshot::blockIps, list({ "9.9.9.9" }) } }) },
    };
    CoreRoutingEffects effects;
    const Json rl = buildCoreRouting(inputs, testHooks(), effects).toJson()["rl"];
    EXPECT_EQ(compact(rl[0]), R"({"tp":"f","do":["domain:b.example"],"ot":"x0"})");
    EXPECT_EQ(compact(rl[1]), R"({"tp":"f","ip":["9.9.9.9"],"ot":"x0"})");
    EXPECT_EQ(rl.size(), 4u);
    EXPECT_EQ(effects.logLines,
        QStringList {
            QStringLiteral("[ProxyConfig] Global mode suppresses user routing overrides for subscription only-direct (direct/proxy rules "
                           "ignored; block kept)") });
}

TEST(CoreRouting, TierOverlapsNameTheTierThatWinsInItsOwnOrder)
{
    AppLogCapture log;
    CoreRoutingInputs inputs = routingInputs(RouteMode::rule, true);
    inputs.airportRules = ruleLists({ { &AirportRuleSnapshot::blockDomains, list({ "ads.example" }) },
        { &AirportRuleSnapshot::directDomains, list({ "ads.example" }) } });
    inputs.userRuleSubscriptions = QList<UserRuleSubscription> { { QStringLiteral("mine"),
        ruleLists({ { &AirportRuleSnapshot::blockDomains, list({ "x.example", "y.example" }) },
            { &AirportRuleSnapshot::directDomains, list({ "x.example" }) },
            { &AirportRuleSnapshot::proxyDomains, list({ "y.example" }) } }) } };
    buildCoreRoutingForCore(inputs);
    // The airport's block tier comes first; a user rule set's direct and proxy rules come
    // before its block rules.
    EXPECT_EQ(log.count(QStringLiteral(
                  "[RoutingRulesParse] block ∩ direct = 1 entries (block wins by tier order). Samples: \"domain:ads.example\"")),
        1);
    EXPECT_EQ(log.count(QStringLiteral(
                  "[RoutingRulesParse] block ∩ direct = 1 entries (direct wins by tier order). Samples: \"domain:x.example\"")),
        1);
    EXPECT_EQ(log.count(QStringLiteral("[RoutingRulesParse] block ∩ proxy = 1 entries (proxy wins). Samples: \"domain:y.example\"")), 1);
}
