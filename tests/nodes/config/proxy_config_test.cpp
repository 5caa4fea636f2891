#include "app/nodes/config/proxy_config.h"
#include "app/nodes/core_routing.h"
#include "app/nodes/node_errors.h"
#include "app/routing/rules/routing_regex_unsupported.h"
#include "tests/nodes/node_test_util.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

const char* kPrivate
    = R"(["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8","169.254.0.0/16","100.64.0.0/10","::1/128","fc00::/7","fe80::/10"])";

// A small stand-in for the routing rules' parser: IP-looking lines to the IP list, bare names
// become suffix rules, prefixed lines stay; repeats dropped.
ParsedRuleTier testParse(const QStringList& lines, const QString&, CoreRoutingEffects&)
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

QStringList list(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* item : items)
        out.push_back(QString::fromUtf8(item));
    return out;
}

AirportRuleSnapshot ruleLists(std::initializer_list<std::pair<QStringList AirportRuleSnapshot::*, QStringList>> parts)
{
    AirportRuleSnapshot lists;
    for (const auto& [member, lines] : parts)
        lists.*member = lines;
    return lists;
}

CoreRoutingInputs routingInputs(RouteMode mode, bool blockAds = false)
{
    CoreRoutingInputs inputs;
    inputs.routeMode = mode;
    inputs.blockAds = blockAds;
    return inputs;
}

CoreRoutingHooks testHooks()
{
    CoreRoutingHooks hooks;
    hooks.parse = testParse;
    return hooks;
}

ServerNode ssNode()
{
    ServerNodeExtras extras;
    extras.uuid = QStringLiteral("pw");
    return makeNode("shadowsocks", "{}", extras, "h.example", 8388, "ss1");
}

ProxyConfigInputs baseInputs(RouteMode mode = RouteMode::global)
{
    ProxyConfigInputs inputs(ssNode());
    inputs.routeMode = mode;
    inputs.blockAds = mode == RouteMode::rule;
    return inputs;
}

std::string rulesOf(const CoreRoutingInputs& inputs)
{
    CoreRoutingEffects effects;
    return compact(buildCoreRouting(inputs, testHooks(), effects));
}

LaneSplitPlan lanePlan(QList<EntryDownloadRule> rules)
{
    ServerNodeExtras extras;
    extras.uuid = QStringLiteral("pw2");
    return LaneSplitPlan { makeNode("shadowsocks", "{}", extras, "lane.example", 8389, "lane"), std::move(rules),
        QStringLiteral("pool-a") };
}

} // namespace

TEST(ProxyConfig, GlobalModeDocumentGolden)
{
    CoreRoutingEffects effects;
    const Json document = ProxyConfig::assemble(baseInputs(), {}, 1'700'000'000'123'456, testHooks(), effects);
    const std::string expected = std::string(R"({"L":{"lv":"warning"},"D":{"sv":["8.8.8.8","1.1.1.1","localhost"]},)")
        + R"("I":[{"t":"b1","p":21080,"l":"127.0.0.1","c":"b1","s":{"au":"noauth","u":true},"sf":{"e":true,"dov":["http","tls"]}},)"
        + R"({"t":"b2","p":21081,"l":"127.0.0.1","c":"b2","s":{},"sf":{"e":true,"dov":["http","tls"]}}],)"
        + R"("O":[{"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"h.example","p":8388,"pw":"pw","m":"aes-128-gcm","ut":true}]},"t":"p0","ss":{"so":{"ki":30,"nd":true}}},)"
        + R"({"c":"b3","t":"d0","s":{"ds":"ui"}},{"c":"b4","t":"x0"}],)" + R"("R":{"ds":"in","rl":[{"tp":"f","ip":)" + kPrivate
        + R"(,"ot":"d0"},{"tp":"f","network":"tcp,udp","ot":"p0"}]},)"
        + R"("P":{"ls":{"0":{"hs":4,"ci":300,"uo":5,"dlo":5,"bs":64}},"sy":{"su":false,"sd":false}}})";
    EXPECT_EQ(compact(document), expected);
    EXPECT_TRUE(effects.logLines.isEmpty());
}

TEST(ProxyConfig, OptionalSectionsAndAccountObjects)
{
    ProxyConfigInputs inputs = baseInputs();
    inputs.connectionSessionId = QStringLiteral("cs-1");
    inputs.h2ProfilesText = QStringLiteral(R"({"chrome":{"w":1}})");
    inputs.tlsClientHelloSpecsText = QStringLiteral(R"({"specs":[1],"version":7})");
    CoreRoutingEffects effects;
    Json document = ProxyConfig::assemble(inputs, {}, 1'700'000'000'999'999, testHooks(), effects);
    EXPECT_EQ(compact(document["observability"]), R"({"connection_session_id":"cs-1"})");
    EXPECT_EQ(compact(document["h2_profiles"]), R"({"version":1700000000,"profiles":{"chrome":{"w":1}}})");
    EXPECT_EQ(compact(document["tls_clienthello_specs"]), R"({"specs":[1],"version":7})");
    std::vector<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "L", "D", "I", "O", "R", "P", "observability", "h2_profiles", "tls_clienthello_specs" }));

    // The two wrappers test different keys; arrays and non-JSON are left out.
    inputs.h2ProfilesText = QStringLiteral(R"({"version":2,"p":[]})");
    inputs.tlsClientHelloSpecsText = QStringLiteral(R"({"version":2})");
    document = ProxyConfig::assemble(inputs, {}, 5'000'000, testHooks(), effects);
    EXPECT_EQ(compact(document["h2_profiles"]), R"({"version":2,"p":[]})");
    EXPECT_EQ(compact(document["tls_clienthello_specs"]), R"({"version":5,"specs":{"version":2}})");
    for (const char* bad : { "[1,2]", "not json", "" }) {
        inputs.h2ProfilesText = QString::fromUtf8(bad);
        inputs.tlsClientHelloSpecsText = QString::fromUtf8(bad);
        inputs.connectionSessionId = QString();
        document = ProxyConfig::assemble(inputs, {}, 5'000'000, testHooks(), effects);
        EXPECT_FALSE(document.contains("h2_profiles")) << bad;
        EXPECT_FALSE(document.contains("tls_clienthello_specs")) << bad;
        EXPECT_FALSE(document.contains("observability"));
    }
}

TEST(ProxyConfig, Inbounds)
{
    EXPECT_EQ(compact(ProxyConfig::inbounds(false, 9001, std::nullopt, true, 9000)),
        R"([{"t":"b2","p":9001,"l":"127.0.0.1","c":"b2","s":{},"sf":{"e":true,"dov":["http","tls"]}}])");
    EXPECT_EQ(compact(ProxyConfig::inbounds(true, 9001, std::nullopt, true, 9000)[0]["c"]), R"("mixed")");
    EXPECT_EQ(compact(ProxyConfig::inbounds(true, 9001, std::nullopt, true, 9000)[0]["t"]), R"("b1")");

    const LanInboundOverride lan { QStringLiteral("0.0.0.0"), QStringLiteral("u"), QStringLiteral("p") };
    EXPECT_EQ(compact(ProxyConfig::inbounds(true, 2, lan, false, 1)),
        R"([{"t":"b1","p":1,"l":"0.0.0.0","c":"b1","s":{"au":"password","u":false,"accounts":[{"user":"u","pass":"p"}],"noauth_loopback":true},"sf":{"e":true,"dov":["http","tls"]}},)"
        R"({"t":"b2","p":2,"l":"0.0.0.0","c":"b2","s":{"accounts":[{"user":"u","pass":"p"}],"noauth_loopback":true},"sf":{"e":true,"dov":["http","tls"]}}])");
    try {
        ProxyConfig::inbounds(true, 2, LanInboundOverride { QStringLiteral("0.0.0.0"), QStringLiteral("u"), QString() }, false, 1);
        FAIL();
    } catch (const NodeStateError& error) {
        EXPECT_EQ(error.message(),
            QStringLiteral("LAN proxy exposure requires non-empty user + pass. Generate or enter credentials in Settings → LAN Proxy."));
    }
}

TEST(ProxyConfig, DnsSections)
{
    const AirportRuleSnapshot rules = ruleLists({ { &AirportRuleSnapshot::proxyDomains, list({ "x.example" }) } });
    const QStringList api = list({ "9.9.9.9", "9.9.9.10", "9.9.9.11" });
    EXPECT_EQ(compact(ProxyConfig::dns(true, {}, RouteMode::global, std::nullopt)), R"({"sv":["system","8.8.8.8","1.1.1.1","localhost"]})");
    EXPECT_EQ(compact(ProxyConfig::dns(false, api, RouteMode::global, rules)), R"({"sv":["9.9.9.9","9.9.9.10","9.9.9.11","localhost"]})");

    const Json ruleNoRules = ProxyConfig::dns(false, api, RouteMode::rule, std::nullopt)["sv"];
    ASSERT_EQ(ruleNoRules.size(), 4u);
    EXPECT_EQ(ruleNoRules[2], "9.9.9.9");
    EXPECT_EQ(ruleNoRules[3], "localhost");
    const Json ruleWithRules = ProxyConfig::dns(true, {}, RouteMode::rule, rules)["sv"];
    ASSERT_EQ(ruleWithRules.size(), 6u);
    EXPECT_EQ(ruleWithRules[0], "system");
    EXPECT_EQ(compact(ruleWithRules[1]["p"]), "53");
    EXPECT_EQ(compact(ruleWithRules[3]), R"("8.8.8.8")");
    EXPECT_EQ(compact(ruleWithRules[4]), R"("1.1.1.1")");
    EXPECT_EQ(compact(ruleWithRules[5]), R"("localhost")");

    const Json domestic = ProxyConfig::domesticDnsServers(false);
    ASSERT_EQ(domestic.size(), 2u);
    const Json& domains = domestic[0]["dm"];
    ASSERT_EQ(domains.size(), 49u);
    EXPECT_EQ(compact(Json(std::vector<Json>(domains.begin(), domains.begin() + 4))),
        R"(["geosite:cn","geosite:apple-cn","geosite:google-cn","geosite:tld-cn"])");
    for (size_t i = 4; i < domains.size(); ++i)
        EXPECT_TRUE(domains[i].get<std::string>().starts_with("domain:"));
    EXPECT_EQ(compact(domestic[1]), std::string(R"({"a":"system","dm":)") + compact(domains) + R"(,"skipFallback":false})");
    EXPECT_EQ(domestic[0]["skipFallback"], false);
    EXPECT_EQ(ProxyConfig::apiDnsServers({}, list({ "a" })), list({ "a" }));
    EXPECT_EQ(ProxyConfig::apiDnsServers(list({ "c" }), list({ "a" })), list({ "c" }));
}

TEST(ProxyConfig, CheckOutboundTagsTexts)
{
    const Json outbounds = J(R"([{"c":"a4","t":"p0"},{"c":"b3","t":"d0"},{"c":"b4","t":"x0"},{"c":"b9"}])");
    auto messageOf = [&outbounds](const char* routing) {
        Json document { { "O", outbounds }, { "R", J(routing) } };
        try {
            ProxyConfig::checkOutboundTags(document);
        } catch (const NodeStateError& error) {
            return error.message();
        }
        return QString();
    };
    EXPECT_EQ(messageOf(R"({"rl":[{"ot":"p0"},{"ot":"b9"},{"ot":"p0","fallbackTag":"proxy"}]})"), QString());
    EXPECT_EQ(messageOf(R"({"rl":[{"ot":"d0"},{"ot":"p2"}]})"),
        QStringLiteral("[ProxyConfig] routing.rules[1].outboundTag=\"p2\" references an outbound that is NOT registered in outbounds[]. "
                       "Known tags: [b9, d0, p0, x0]. This would surface in Kiln v2.10.3- as \"未找到出站处理器: p2\" on every "
                       "dispatched request, or in v2.10.4+ as zyn_begin returning -1 with the same diagnostic — fail fast at "
                       "config-build time instead. Caller likely changed either CT.proxy / CT.direct / CT.block or the outbound tag "
                       "naming convention without updating the matching side."));
    EXPECT_EQ(messageOf(R"({"rl":[],"fallbackTag":"zz"})"),
        QStringLiteral("[ProxyConfig] routing.fallbackTag=\"zz\" references an outbound that is NOT registered in outbounds[]. Known "
                       "tags: [b9, d0, p0, x0]. fallbackTag is the \"no rule matched, route here\" outbound — drift here means every "
                       "fall-through dispatch fails. Mirrors the v2.10.4 Kiln check."));
    EXPECT_EQ(messageOf(R"({"rl":[{"ot":"p0"},{"ot":"p0","fallbackTag":"p0"}]})"),
        QStringLiteral("[ProxyConfig] routing.rules[1].fallbackTag=\"p0\" references an outbound that is NOT registered in outbounds[]. "
                       "Known installed tags: [proxy, direct, block, b9]. fallbackTag is decoded by Core without compact-tag mapping."));
    EXPECT_FALSE(messageOf(R"({"rl":[{"fallbackTag":""}]})").isEmpty());
    // Shapes it does not check.
    EXPECT_NO_THROW(ProxyConfig::checkOutboundTags(J(R"({"O":{},"R":{"rl":[{"ot":"zz"}]}})")));
    EXPECT_NO_THROW(ProxyConfig::checkOutboundTags(J(R"({"O":[],"R":[]})")));
}

TEST(ProxyConfig, LaneSplitWithChainExitIsRefused)
{
    ProxyConfigInputs inputs = baseInputs();
    inputs.laneSplit = lanePlan({});
    inputs.chainExit = ssNode();
    CoreRoutingEffects effects;
    EXPECT_THROW(ProxyConfig::assemble(inputs, {}, 0, testHooks(), effects), NodeStateError);
    ASSERT_EQ(effects.laneCodes.size(), 1);
    EXPECT_EQ(effects.laneCodes[0].first, QStringLiteral("builder_inputs_inconsistent"));
}

class ProxyConfigBuild : public VirtualTimeTest { };

TEST_F(ProxyConfigBuild, BuildsOnAWorkerAndReplaysItsLogAndLaneCodes)
{
    ProxyConfigInputs inputs = baseInputs();
    inputs.userRuleSubscriptions = QList<UserRuleSubscription> { { QStringLiteral("s1"),
        ruleLists({ { &AirportRuleSnapshot::directDomains, list({ "a.example" }) } }) } };
    auto previous = ProxyConfig::clock;
    ProxyConfig::clock = [] { return qint64(42'000'000); };
    inputs.h2ProfilesText = QStringLiteral("{}");
    QStringList codes;
    Future<QString> text
        = ProxyConfig::build(inputs, {}, testHooks(), [&codes](const QString& code, const Json&) { codes.push_back(code); });
    ASSERT_TRUE(waitUntilReady(text));
    ProxyConfig::clock = previous;
    const Json document = Json::parse(text.result().toStdString());
    EXPECT_EQ(compact(document["h2_profiles"]), R"({"version":42,"profiles":{}})");
    EXPECT_EQ(document["R"]["rl"].size(), 2u);

    inputs.laneSplit = lanePlan({});
    inputs.chainExit = ssNode();
    Future<QString> refused
        = ProxyConfig::build(inputs, {}, testHooks(), [&codes](const QString& code, const Json&) { codes.push_back(code); });
    ASSERT_TRUE(waitUntilReady(refused));
    EXPECT_THROW(refused.result(), NodeStateError);
    EXPECT_EQ(codes, list({ "builder_inputs_inconsistent" }));
}

// --- Routing section -----------------------------------------------------------------------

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
    const Json routing = buildCoreRouting(inputs, testHooks(), effects);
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
    const Json rl = buildCoreRouting(inputs, testHooks(), effects)["rl"];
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
    const Json global = buildCoreRouting(inputs, testHooks(), effects)["rl"];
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
    const Json rl = buildCoreRouting(inputs, testHooks(), effects)["rl"];
    EXPECT_EQ(rl[0]["do"].size(), 88u);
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
    const Json rl = buildCoreRouting(inputs, testHooks(), effects)["rl"];
    EXPECT_EQ(compact(rl[0]), R"({"tp":"f","do":["domain:b.example"],"ot":"x0"})");
    EXPECT_EQ(compact(rl[1]), R"({"tp":"f","ip":["9.9.9.9"],"ot":"x0"})");
    EXPECT_EQ(rl.size(), 4u);
    EXPECT_EQ(effects.logLines,
        QStringList {
            QStringLiteral("[ProxyConfig] Global mode suppresses user routing overrides for subscription only-direct (direct/proxy rules "
                           "ignored; block kept)") });
}
