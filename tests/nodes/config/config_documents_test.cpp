// Whole configuration documents for a few representative connects, compared byte for byte
// with the texts in documents/: the rule mode with the airport's and the user's rules, the
// global mode, geographic rules, a lane split and a chain exit. The rules go through the real
// rule-line parser, so the Clash lines, the wildcards and the geographic tags are converted
// as they are at a connect.

#include "app/nodes/config/proxy_config.h"
#include "app/routing/section/core_routing_hooks.h"
#include "tests/nodes/node_test_util.h"

#include <gtest/gtest.h>

#include <QFile>

#include <functional>

namespace {

// Keeps the order of the items, which matters because rules and codes end up in ordered lists. An
// empty list gives an empty QStringList.
QStringList lines(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* item : items)
        out.push_back(QString::fromUtf8(item));
    return out;
}

// The cipher is set explicitly here. Without it the builder writes aes-128-gcm, so these documents
// also show that a node's own cipher reaches the outbound. The node is the main one in most cases
// and the exit in chain_exit.
ServerNode configDocumentsTestSsNode()
{
    ServerNodeExtras extras;
    extras.uuid = QStringLiteral("pw");
    extras.security = QStringLiteral("chacha20-ietf-poly1305");
    return makeNode("shadowsocks", "{}", extras, "ss.example", 8388, "ss1");
}

// The comma-separated alpn text passes through the builder as an option of the node. The port is
// fixed at 443, so the lane and the chain entry differ only in server and name.
ServerNode trojanNode(const char* server, const char* name)
{
    ServerNodeExtras extras;
    extras.uuid = QStringLiteral("tpw");
    return makeNode("trojan", R"({"sni":"t.example","alpn":"h2,http/1.1"})", extras, server, 443, name);
}

// Mixes the notations a rule list can hold: Clash lines with and without a policy, a wildcard, a
// prefixed name, bare domains and a bare address. It also holds lines that name no domain or
// address, such as the comment and "bogus line", so the stored text fixes what becomes of them
// too.
AirportRuleSnapshot airportPack()
{
    AirportRuleSnapshot pack;
    pack.directDomains = lines({ "DOMAIN-SUFFIX,bank.example,DIRECT", "*.cdn.example", "full:exact.example" });
    pack.directIps = lines({ "IP-CIDR,203.0.113.0/24,DIRECT,no-resolve", "GEOIP,JP" });
    pack.blockDomains = lines({ "DOMAIN-KEYWORD,tracker", "ads.example", "MATCH,REJECT" });
    pack.blockIps = lines({ "198.51.100.7" });
    pack.proxyDomains = lines({ "GEOSITE,netflix", "DOMAIN,video.example", "# a comment" });
    pack.proxyIps = lines({ "IP-CIDR6,2001:db8::/32", "bogus line" });
    return pack;
}

// Two subscriptions, so that the order between them shows in the document as well as the order
// inside each. Both contain a regex line, which ties the cases that use them to regexSupported.
QList<UserRuleSubscription> userSets()
{
    AirportRuleSnapshot first;
    first.directDomains = lines({ "home.example", "DOMAIN-REGEX,^intra[0-9]+\\.example$" });
    first.proxyDomains = lines({ "domain:far.example" });
    first.blockIps = lines({ "192.0.2.0/24" });
    AirportRuleSnapshot second;
    second.blockDomains = lines({ "keyword:malware", "regexp:^bad\\." });
    second.proxyIps = lines({ "GEOIP,US" });
    return { { QStringLiteral("sub-a"), first }, { QStringLiteral("sub-b"), second } };
}

// Covers the suffix, exact and regex kinds with differing port sets, one of them the single port
// 8080. The regex entry is the one that depends on the routing capability; see the case without
// regex support.
LaneSplitPlan lanePlan()
{
    return LaneSplitPlan { trojanNode("lane.example", "lane"),
        { { QStringLiteral("dl.example"), EntryDownloadMatchKind::suffix, { 443, 80 } },
            { QStringLiteral("files.example"), EntryDownloadMatchKind::exact, { 443 } },
            { QStringLiteral("^mirror[0-9]\\.example$"), EntryDownloadMatchKind::regex, { 80 } },
            { QStringLiteral("odd.example"), EntryDownloadMatchKind::suffix, { 8080 } } },
        QStringLiteral("pool-a") };
}

// Ad blocking follows the mode, on for rule and off for global, so a case that changes the mode by
// hand must set blockAds as well.
ProxyConfigInputs inputsFor(RouteMode mode)
{
    ProxyConfigInputs inputs(configDocumentsTestSsNode());
    inputs.routeMode = mode;
    inputs.blockAds = mode == RouteMode::rule;
    return inputs;
}

// The name does double duty: it is the stem of the stored file and the suffix of the test name.
// The inputs are a function, so each document's inputs are built when its test runs and not while
// the static array is initialised.
struct DocumentCase {
    const char* name;
    std::function<ProxyConfigInputs()> inputs;
    QStringList apiDns;
    // The lane codes the build records, in order.
    QStringList laneCodes;
};

const DocumentCase kCases[] = {
    { "rule_mode_with_rules",
        [] {
            // The widest rule case. Both capabilities are on, so the regex lines of the user sets
            // and the wildcard can be emitted if the parser turns them into patterns.
            ProxyConfigInputs in = inputsFor(RouteMode::rule);
            in.airportRules = airportPack();
            in.userRuleSubscriptions = userSets();
            in.routingCapability.ipIfNonMatchSupported = true;
            in.routingCapability.regexSupported = true;
            in.allowIntranetDns = true;
            in.connectionSessionId = QStringLiteral("cs-42");
            return in;
        },
        lines({ "9.9.9.9", "149.112.112.112" }), {} },
    { "global_mode",
        [] {
            // Ports 31080 and 31081 replace the defaults 21080 and 21081, so a builder that
            // ignored the inputs would change the text.
            ProxyConfigInputs in = inputsFor(RouteMode::global);
            in.userRuleSubscriptions = userSets();
            in.routingCapability.regexSupported = true;
            in.socksPort = 31080;
            in.httpPort = 31081;
            in.mixedInboundSupported = true;
            in.lanInbound = LanInboundOverride { QStringLiteral("0.0.0.0"), QStringLiteral("lan-user"), QStringLiteral("lan-pass") };
            in.h2ProfilesText = QStringLiteral(R"({"chrome":{"w":1}})");
            in.tlsClientHelloSpecsText = QStringLiteral(R"({"specs":[{"id":"c1"}]})");
            return in;
        },
        {}, {} },
    { "geo_rules",
        [] {
            // Only tags are used here, in upper-case Clash form and in lower-case prefixed form,
            // including names with "@" and "!". A change in how either form is read alters the
            // stored text.
            ProxyConfigInputs in = inputsFor(RouteMode::rule);
            AirportRuleSnapshot pack;
            pack.directDomains = lines({ "GEOSITE,apple@cn", "geosite:microsoft@cn" });
            pack.directIps = lines({ "GEOIP,CN", "geoip:private" });
            pack.blockDomains = lines({ "GEOSITE,category-ads-all" });
            pack.proxyDomains = lines({ "geosite:geolocation-!cn", "GEOSITE,cn" });
            pack.proxyIps = lines({ "GEOIP,telegram" });
            in.airportRules = pack;
            return in;
        },
        lines({ "8.8.4.4" }), {} },
    { "lane_split",
        [] {
            ProxyConfigInputs in = inputsFor(RouteMode::rule);
            in.airportRules = airportPack();
            in.userRuleSubscriptions = userSets();
            // The same airport and user rules as in the first case, now with a lane plan, so the
            // place of the lane rules among the others is part of the comparison.
            in.laneSplit = lanePlan();
            in.routingCapability.ipIfNonMatchSupported = true;
            in.routingCapability.regexSupported = true;
            in.socksEnabled = false;
            return in;
        },
        {}, {} },
    { "lane_split_without_regex_support",
        [] {
            // regexSupported is not set here. The plan's one regex entry is then dropped and
            // reported by a single lane code, while the build itself still succeeds.
            ProxyConfigInputs in = inputsFor(RouteMode::global);
            in.laneSplit = lanePlan();
            return in;
        },
        {}, lines({ "lane_regex_dropped_no_capability" }) },
    { "chain_exit",
        [] {
            ProxyConfigInputs in = inputsFor(RouteMode::global);
            AirportRuleSnapshot pack;
            pack.blockDomains = lines({ "ads.example" });
            pack.proxyDomains = lines({ "p.example" });
            in.airportRules = pack;
            // Replaces the default node: trojan becomes the entry and the Shadowsocks node the
            // exit. No lane split may be set beside chainExit, since that pair makes the build
            // throw.
            in.node = trojanNode("entry.example", "entry");
            in.chainExit = configDocumentsTestSsNode();
            in.userRuleSubscriptions = userSets();
            in.routingCapability.regexSupported = true;
            return in;
        },
        {}, {} },
};

// The directory macro must expand to a string literal, because it is joined to "/" at compile
// time.
QString documentPath(const char* name)
{
    return QStringLiteral(VELMORA_CONFIG_DOCUMENTS_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".json");
}

class ConfigDocuments : public ::testing::TestWithParam<DocumentCase> { };

// Time is passed in as a constant, in microseconds, so a version derived from it is the same on
// every run.
TEST_P(ConfigDocuments, MatchTheStoredText)
{
    const DocumentCase& c = GetParam();
    CoreRoutingEffects effects;
    const Json document = ProxyConfig::assemble(c.inputs(), c.apiDns, 1'700'000'000'123'456, routingRulesHooks(), effects);
    const QByteArray built = compactJson(document);
    QFile stored(documentPath(c.name));
    // A fatal check, so a missing file stops the test here instead of comparing against an empty
    // text.
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly)) << stored.fileName().toStdString();
    // Only the white space around the stored text is ignored. Key order and inner spacing count,
    // so the file must hold the compact form.
    EXPECT_EQ(built.toStdString(), stored.readAll().trimmed().toStdString());
    // Only the codes are compared; their details are left aside. A case that expects no codes
    // fails if the build records one.
    QStringList codes;
    for (const auto& [code, details] : effects.laneCodes)
        codes.push_back(code);
    EXPECT_EQ(codes, c.laneCodes);
}

// gtest builds the test names from this value, so a case name must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Connects, ConfigDocuments, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<DocumentCase>& info) { return info.param.name; });

} // namespace
