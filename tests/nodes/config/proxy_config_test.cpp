/*
 * Checks the builder of the whole core configuration, first as one document and then section by
 * section: inbounds, DNS, optional sections and the outbound tag check. The direct tests call
 * assemble with a fixed time and hooks and read the side effects from a CoreRoutingEffects object.
 * The last test goes through build, which works on a worker, takes its time from the replaceable
 * ProxyConfig::clock and hands lane codes to a callback. Times are in microseconds, and versions
 * in the document are whole seconds.
 */
#include "app/nodes/config/proxy_config.h"
#include "app/nodes/node_errors.h"
#include "tests/routing/section/routing_section_test_support.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

// No cipher is given, so the golden text shows the default aes-128-gcm. The uuid field carries the
// password for this protocol.
ServerNode ssNode()
{
    ServerNodeExtras extras;
    extras.uuid = QStringLiteral("pw");
    return makeNode("shadowsocks", "{}", extras, "h.example", 8388, "ss1");
}

// Global mode by default, with ad blocking switched on only for rule mode, so a test starts from
// the smallest document and adds the one thing it examines.
ProxyConfigInputs baseInputs(RouteMode mode = RouteMode::global)
{
    ProxyConfigInputs inputs(ssNode());
    inputs.routeMode = mode;
    inputs.blockAds = mode == RouteMode::rule;
    return inputs;
}

} // namespace

// With no API servers the DNS list falls back to two public resolvers and localhost. The order of
// the two rules matters: private addresses go to d0 first, because the second rule matches all TCP
// and UDP and would otherwise send them to p0.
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
    // The last six digits are 999'999 on purpose. The version must still be 1700000000, so the
    // division to seconds cuts off and does not round up.
    Json document = ProxyConfig::assemble(inputs, {}, 1'700'000'000'999'999, testHooks(), effects);
    EXPECT_EQ(compact(document["observability"]), R"({"connection_session_id":"cs-1"})");
    EXPECT_EQ(compact(document["h2_profiles"]), R"({"version":1700000000,"profiles":{"chrome":{"w":1}}})");
    EXPECT_EQ(compact(document["tls_clienthello_specs"]), R"({"specs":[1],"version":7})");
    // Walks the document in its stored order, so the comparison covers the order of the sections
    // and also shows that no other key was added.
    std::vector<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "L", "D", "I", "O", "R", "P", "observability", "h2_profiles", "tls_clienthello_specs" }));

    // The two wrappers test different keys; arrays and non-JSON are left out.
    inputs.h2ProfilesText = QStringLiteral(R"({"version":2,"p":[]})");
    // The profiles text has a version and is taken over unchanged. The specs text has a version
    // but no specs key, so it is wrapped whole under "specs" and gets version 5, which is
    // 5'000'000 microseconds in seconds.
    inputs.tlsClientHelloSpecsText = QStringLiteral(R"({"version":2})");
    document = ProxyConfig::assemble(inputs, {}, 5'000'000, testHooks(), effects);
    EXPECT_EQ(compact(document["h2_profiles"]), R"({"version":2,"p":[]})");
    EXPECT_EQ(compact(document["tls_clienthello_specs"]), R"({"version":5,"specs":{"version":2}})");
    // An unusable text must cost only its own section: assemble still returns a document and does
    // not throw. The session id is cleared too, and its section then disappears.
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

// The argument order is easy to mix up: the HTTP port comes second and the SOCKS port last. With
// the first argument false only the b2 entry is left, even though mixed support is on.
TEST(ProxyConfig, Inbounds)
{
    EXPECT_EQ(compact(ProxyConfig::inbounds(false, 9001, std::nullopt, true, 9000)),
        R"([{"t":"b2","p":9001,"l":"127.0.0.1","c":"b2","s":{},"sf":{"e":true,"dov":["http","tls"]}}])");
    // Mixed support changes the kind in "c" but not the tag in "t", so rules that refer to the tag
    // b1 keep working.
    EXPECT_EQ(compact(ProxyConfig::inbounds(true, 9001, std::nullopt, true, 9000)[0]["c"]), R"("mixed")");
    EXPECT_EQ(compact(ProxyConfig::inbounds(true, 9001, std::nullopt, true, 9000)[0]["t"]), R"("b1")");

    // An override changes the listen address of both inbounds and adds the account to both. On b1
    // it also turns "noauth" into "password" and sets "u" to false. Loopback clients keep access
    // without credentials through noauth_loopback.
    const LanInboundOverride lan { QStringLiteral("0.0.0.0"), QStringLiteral("u"), QStringLiteral("p") };
    EXPECT_EQ(compact(ProxyConfig::inbounds(true, 2, lan, false, 1)),
        R"([{"t":"b1","p":1,"l":"0.0.0.0","c":"b1","s":{"au":"password","u":false,"accounts":[{"user":"u","pass":"p"}],"noauth_loopback":true},"sf":{"e":true,"dov":["http","tls"]}},)"
        R"({"t":"b2","p":2,"l":"0.0.0.0","c":"b2","s":{"accounts":[{"user":"u","pass":"p"}],"noauth_loopback":true},"sf":{"e":true,"dov":["http","tls"]}}])");
    // A user without a password must be refused as a whole, before an inbound open to the LAN is
    // described. FAIL catches the case where nothing is thrown.
    try {
        ProxyConfig::inbounds(true, 2, LanInboundOverride { QStringLiteral("0.0.0.0"), QStringLiteral("u"), QString() }, false, 1);
        FAIL();
    } catch (const NodeStateError& error) {
        EXPECT_EQ(error.message(),
            QStringLiteral("LAN proxy exposure requires non-empty user + pass. Generate or enter credentials in Settings → LAN Proxy."));
    }
}

// The first argument puts "system" at the head of the list. In global mode all three API servers
// are kept, and localhost closes the list.
TEST(ProxyConfig, DnsSections)
{
    const AirportRuleSnapshot rules = ruleLists({ { &AirportRuleSnapshot::proxyDomains, list({ "x.example" }) } });
    const QStringList api = list({ "9.9.9.9", "9.9.9.10", "9.9.9.11" });
    EXPECT_EQ(compact(ProxyConfig::dns(true, {}, RouteMode::global, std::nullopt)), R"({"sv":["system","8.8.8.8","1.1.1.1","localhost"]})");
    EXPECT_EQ(compact(ProxyConfig::dns(false, api, RouteMode::global, rules)), R"({"sv":["9.9.9.9","9.9.9.10","9.9.9.11","localhost"]})");

    // Four entries: two domestic server objects, one API server and localhost. Only the first of
    // the three API servers is left here, unlike in global mode. The size is asserted first
    // because the following lines index into the array.
    const Json ruleNoRules = ProxyConfig::dns(false, api, RouteMode::rule, std::nullopt)["sv"];
    ASSERT_EQ(ruleNoRules.size(), 4u);
    EXPECT_EQ(ruleNoRules[2], "9.9.9.9");
    EXPECT_EQ(ruleNoRules[3], "localhost");
    // Six entries: "system", the two domestic objects at 1 and 2, the two default resolvers and
    // localhost. The domestic objects must stand before the public resolvers.
    const Json ruleWithRules = ProxyConfig::dns(true, {}, RouteMode::rule, rules)["sv"];
    ASSERT_EQ(ruleWithRules.size(), 6u);
    EXPECT_EQ(ruleWithRules[0], "system");
    EXPECT_EQ(compact(ruleWithRules[1]["p"]), "53");
    EXPECT_EQ(compact(ruleWithRules[3]), R"("8.8.8.8")");
    EXPECT_EQ(compact(ruleWithRules[4]), R"("1.1.1.1")");
    EXPECT_EQ(compact(ruleWithRules[5]), R"("localhost")");

    const Json domestic = ProxyConfig::domesticDnsServers(false);
    ASSERT_EQ(domestic.size(), 2u);
    // 49 names are four geosite tags followed by 45 plain domains. Adding or removing a domain in
    // the builder means changing this number.
    const Json& domains = domestic[0]["dm"];
    ASSERT_EQ(domains.size(), 49u);
    EXPECT_EQ(compact(Json(std::vector<Json>(domains.begin(), domains.begin() + 4))),
        R"(["geosite:cn","geosite:apple-cn","geosite:google-cn","geosite:tld-cn"])");
    for (size_t i = 4; i < domains.size(); ++i)
        EXPECT_TRUE(domains[i].get<std::string>().starts_with("domain:"));
    // Both domestic servers carry the same domain list, and skipFallback is false on both.
    EXPECT_EQ(compact(domestic[1]), std::string(R"({"a":"system","dm":)") + compact(domains) + R"(,"skipFallback":false})");
    EXPECT_EQ(domestic[0]["skipFallback"], false);
    // The first list wins if it has entries; the second is used only when the first is empty.
    EXPECT_EQ(ProxyConfig::apiDnsServers({}, list({ "a" })), list({ "a" }));
    EXPECT_EQ(ProxyConfig::apiDnsServers(list({ "c" }), list({ "a" })), list({ "c" }));
}

TEST(ProxyConfig, CheckOutboundTagsTexts)
{
    // The last outbound has no "t" and is known by its "c" value instead, which is why b9 appears
    // among the known tags.
    const Json outbounds = J(R"([{"c":"a4","t":"p0"},{"c":"b3","t":"d0"},{"c":"b4","t":"x0"},{"c":"b9"}])");
    // Returns the error text, or a null string if the check passes. Only NodeStateError is caught,
    // so another exception type still fails the test.
    auto messageOf = [&outbounds](const char* routing) {
        Json document { { "O", outbounds }, { "R", J(routing) } };
        try {
            ProxyConfig::checkOutboundTags(document);
        } catch (const NodeStateError& error) {
            return error.message();
        }
        return QString();
    };
    // The two fields use different names for the same outbound: "ot" takes the compact p0, while a
    // rule's fallbackTag takes the long "proxy".
    EXPECT_EQ(messageOf(R"({"rl":[{"ot":"p0"},{"ot":"b9"},{"ot":"p0","fallbackTag":"proxy"}]})"), QString());
    // The index in the message counts from zero: rule 0 names the known d0, and rule 1 is the
    // first bad one. The known tags are listed in sorted order.
    EXPECT_EQ(messageOf(R"({"rl":[{"ot":"d0"},{"ot":"p2"}]})"),
        QStringLiteral("[ProxyConfig] routing.rules[1].outboundTag=\"p2\" references an outbound that is NOT registered in outbounds[]. "
                       "Known tags: [b9, d0, p0, x0]. This would surface in Kiln v2.10.3- as \"未找到出站处理器: p2\" on every "
                       "dispatched request, or in v2.10.4+ as zyn_begin returning -1 with the same diagnostic — fail fast at "
                       "config-build time instead. Caller likely changed either CT.proxy / CT.direct / CT.block or the outbound tag "
                       "naming convention without updating the matching side."));
    // The fallbackTag of the routing section itself is checked against the compact tags, unlike
    // the one inside a rule. It is checked even when there are no rules.
    EXPECT_EQ(messageOf(R"({"rl":[],"fallbackTag":"zz"})"),
        QStringLiteral("[ProxyConfig] routing.fallbackTag=\"zz\" references an outbound that is NOT registered in outbounds[]. Known "
                       "tags: [b9, d0, p0, x0]. fallbackTag is the \"no rule matched, route here\" outbound — drift here means every "
                       "fall-through dispatch fails. Mirrors the v2.10.4 Kiln check."));
    // p0 is registered and still refused here, because a rule's fallbackTag is compared with the
    // long names. In the list p0, d0 and x0 appear as proxy, direct and block, while b9 has no
    // long form and stays as it is.
    EXPECT_EQ(messageOf(R"({"rl":[{"ot":"p0"},{"ot":"p0","fallbackTag":"p0"}]})"),
        QStringLiteral("[ProxyConfig] routing.rules[1].fallbackTag=\"p0\" references an outbound that is NOT registered in outbounds[]. "
                       "Known installed tags: [proxy, direct, block, b9]. fallbackTag is decoded by Core without compact-tag mapping."));
    EXPECT_FALSE(messageOf(R"({"rl":[{"fallbackTag":""}]})").isEmpty());
    // Shapes it does not check.
    EXPECT_NO_THROW(ProxyConfig::checkOutboundTags(J(R"({"O":{},"R":{"rl":[{"ot":"zz"}]}})")));
    EXPECT_NO_THROW(ProxyConfig::checkOutboundTags(J(R"({"O":[],"R":[]})")));
}

// The code must be recorded before the exception leaves assemble. The effects object belongs to
// the caller, so the code is still readable after the throw.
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
    // build has no time argument, so the clock is the only way to fix the version. The replacement
    // stays in place until the future is ready, because the worker may read the clock until then.
    ProxyConfig::clock = [] { return qint64(42'000'000); };
    inputs.h2ProfilesText = QStringLiteral("{}");
    QStringList codes;
    Future<QString> text
        = ProxyConfig::build(inputs, {}, testHooks(), [&codes](const QString& code, const Json&) { codes.push_back(code); });
    ASSERT_TRUE(waitUntilReady(text));
    ProxyConfig::clock = previous;
    const Json document = Json::parse(text.result().toStdString());
    // 42'000'000 microseconds give version 42. An empty profiles object is still valid JSON and is
    // wrapped.
    EXPECT_EQ(compact(document["h2_profiles"]), R"({"version":42,"profiles":{}})");
    // Two rules are the same number as in the plain global document: the subscription's direct
    // domain adds no rule in this mode.
    EXPECT_EQ(document["R"]["rl"].size(), 2u);

    inputs.laneSplit = lanePlan({});
    inputs.chainExit = ssNode();
    // The refusal arrives through the future: the call to build returns normally, and result()
    // throws.
    Future<QString> refused
        = ProxyConfig::build(inputs, {}, testHooks(), [&codes](const QString& code, const Json&) { codes.push_back(code); });
    ASSERT_TRUE(waitUntilReady(refused));
    EXPECT_THROW(refused.result(), NodeStateError);
    // The list is shared by both builds, so a single entry also shows that the first, successful
    // build reported no code.
    EXPECT_EQ(codes, list({ "builder_inputs_inconsistent" }));
}
