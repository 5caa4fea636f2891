#include "app/nodes/node_errors.h"
#include "app/nodes/node_field_pool.h"
#include "app/nodes/node_identity.h"
#include "app/nodes/subscription_sources.h"
#include "tests/nodes/node_test_util.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSet>

#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(ServerNode, CapabilityListNormalisation)
{
    const Json text = J(R"("cap")");
    EXPECT_TRUE(normalizeTwCaps(&text).isEmpty());
    const Json mixed = J(R"(["a", 1, "b"])");
    EXPECT_TRUE(normalizeTwCaps(&mixed).isEmpty());
    Json many = Json::array();
    many.push_back("");
    many.push_back(std::string(65, 'x'));
    many.push_back("c0");
    many.push_back("c0");
    for (int i = 1; i < 20; ++i)
        many.push_back(std::string("c").append(std::to_string(i)));
    const QStringList caps = normalizeTwCaps(&many);
    ASSERT_EQ(caps.size(), 16);
    EXPECT_EQ(caps.front(), QStringLiteral("c0"));
    EXPECT_EQ(caps.back(), QStringLiteral("c15"));
    const Json exactly64 = Json::array({ std::string(64, 'y') });
    EXPECT_EQ(normalizeTwCaps(&exactly64).size(), 1);
}

TEST(ServerNode, CapabilitiesComeFromOptionsWhenNotGiven)
{
    EXPECT_EQ(makeNode("vless", R"({"twCaps":["a","b"]})").twCaps(), (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
    ServerNodeExtras given;
    given.twCaps = J(R"(["z"])");
    EXPECT_EQ(makeNode("vless", R"({"twCaps":["a"]})", given).twCaps(), QStringList { QStringLiteral("z") });
}

TEST(ServerNode, JsonForm)
{
    ServerNodeExtras extras;
    extras.uuid = QStringLiteral("  pw  ");
    extras.twCaps = J(R"(["c"])");
    EXPECT_EQ(compact(makeNode("shadowsocks", R"({"type":"ss","cipher":"aes"})", extras, "h", 0, "N").toJson()),
        R"({"type":"ss","cipher":"aes","twCaps":["c"],"name":"N","server":"h","uuid":"pw"})");
    EXPECT_EQ(compact(makeNode("vless", R"({"type":" ","port":null,"uuid":"keep"})", extras, "h", 8443, "N").toJson()),
        R"({"type":"vless","port":8443,"uuid":"keep","twCaps":["c"],"name":"N","server":"h"})");
    EXPECT_FALSE(isSnapshotWorthy(makeNode("vless", "{}")));
    EXPECT_TRUE(isSnapshotWorthy(makeNode("vless", R"({"a":1})")));
}

TEST(NodeIdentity, EqualityFollowsTheDescription)
{
    ServerNodeExtras uuid;
    uuid.uuid = QStringLiteral("id");
    const auto a = makeNode("vless", R"({"sni":"s.example","flow":"f","unread":1})", uuid, "h.example", 443, "A");
    auto b = makeNode("vless", R"({"flow":"f","sni":"s.example","other":2})", uuid, "h.example", 443, "B");
    b.probe().latencyMs = 12;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(a.outboundIdentity(), b.outboundIdentity());
    EXPECT_EQ(a.stableKey(), b.stableKey());
    EXPECT_EQ(QSet<ServerNode>({ a, b }).size(), 1);

    EXPECT_NE(a, makeNode("vless", R"({"sni":"s.example","flow":"f","cored_id":"x"})", uuid, "h.example", 443));
    EXPECT_NE(a, makeNode("vless", R"({"sni":"s.example","flow":"f","ip-version":"ipv4"})", uuid, "h.example", 443));
    EXPECT_EQ(a, makeNode("vless", R"({"sni":"s.example","flow":"f","ipVersion":" Dual "})", uuid, "h.example", 443));
    EXPECT_NE(a, makeNode("vless", R"({"sni":"s.example","flow":"f"})", uuid, "h.example", 444));
}

TEST(NodeIdentity, IdentityTextIsCanonical)
{
    ServerNodeExtras uuid;
    uuid.uuid = QStringLiteral("pw");
    const auto node = makeNode("shadowsocks", R"({"cored_id":7})", uuid, "h", 1);
    EXPECT_EQ(node.outboundIdentity(),
        R"({"cored_id":"7","ip_version":null,"outbound":{"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"h","m":"aes-128-gcm","p":1,"pw":"pw","ut":true}]}}})");
    EXPECT_EQ(makeNode("socks", "{}").outboundIdentity(), R"({"cored_id":null,"ip_version":null,"outbound":{}})");
}

TEST(NodeIdentity, FailingDescriptionHasNoIdentityButAStableKey)
{
    const auto node = makeNode("vantrel", R"({"tls":{}})", {}, "v.example", 443);
    EXPECT_THROW(node.outboundIdentity(), NodeFormatError);
    EXPECT_THROW(node.outboundIdentity(), NodeFormatError); // not cached
    EXPECT_THROW(outboundTagForNode(node), NodeFormatError);
    EXPECT_EQ(node.stableKeySource(), R"({"protocol":"vantrel","address":"v.example","port":443,"uuid":null,"raw":{"tls":{}}})");
    EXPECT_TRUE(node.stableKey().startsWith(QStringLiteral("sha256:")));
    EXPECT_EQ(node.stableKey().size(), 39);
    EXPECT_EQ(node, makeNode("vantrel", R"({"tls":{}})", {}, "v.example", 443, "other"));
}

TEST(NodeIdentity, StableKeyFromServiceIds)
{
    struct Case {
        const char* options;
        const char* key;
    };
    const std::string id112(112, 'a');
    const std::string id113(113, 'a');
    const std::vector<Case> cases = {
        { R"({"id":42})", "id:42" },
        { R"({"node_id":" hk-01 "})", "node_id:hk-01" },
        { R"({"cored_id":"c.1:x_y","node_id":"n"})", "cored_id:c.1:x_y" },
        { R"({"node_id":"h k","nodeId":"fallback"})", "nodeId:fallback" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const QString key = makeNode("vless", c.options).stableKey();
        EXPECT_EQ(key, QString::fromUtf8(c.key));
    }
    EXPECT_EQ(
        makeNode("vless", (R"({"id":")" + id112 + R"("})").c_str()).stableKey(), QStringLiteral("id:") + QString::fromStdString(id112));
    const QString digest = makeNode("vless", (R"({"id":")" + id113 + R"("})").c_str()).stableKey();
    EXPECT_TRUE(digest.startsWith(QStringLiteral("sha256:")));
    EXPECT_EQ(digest.size(), 39);
    EXPECT_TRUE(makeNode("vless", R"({"node_id":"h k"})").stableKey().startsWith(QStringLiteral("sha256:")));
}

TEST(NodeIdentity, TrafficTag)
{
    ServerNodeExtras uuid;
    uuid.uuid = QStringLiteral("pw");
    const auto node = makeNode("shadowsocks", "{}", uuid, "h", 1);
    const QString tag = outboundTagForNode(node);
    EXPECT_EQ(tag.size(), 10);
    EXPECT_TRUE(tag.startsWith(QStringLiteral("p_")));
    // The digest covers the insertion-ordered text of the description.
    const QByteArray digest = QCryptographicHash::hash(
        R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"h","p":1,"pw":"pw","m":"aes-128-gcm","ut":true}]}})", QCryptographicHash::Sha256)
                                  .toHex();
    EXPECT_EQ(tag, QStringLiteral("p_") + QString::fromLatin1(digest.left(8)));
    EXPECT_EQ(outboundTagForNode(makeNode("shadowsocks", R"({"x":1})", uuid, "h", 1, "other")), tag);
}

TEST(NodeIdentity, CopiesOnSeveralThreadsShareOneIdentity)
{
    ServerNodeExtras uuid;
    uuid.uuid = QStringLiteral("id");
    const auto node = makeNode("vless", R"({"security":"tls","sni":"s.example"})", uuid);
    std::vector<std::string> identities(8);
    std::vector<QString> tags(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < identities.size(); ++i) {
        threads.emplace_back([copy = node, &identities, &tags, i] {
            identities[i] = copy.outboundIdentity();
            tags[i] = copy.trafficTag();
        });
    }
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < identities.size(); ++i) {
        EXPECT_EQ(identities[i], node.outboundIdentity());
        EXPECT_EQ(tags[i], node.trafficTag());
    }
}

TEST(NodeIdentity, ProfileTexts)
{
    const Json braces = J(R"("  {}  ")"), emptyMap = J("{}"), emptyList = J("[]"), text = J(R"(" abc ")"), map = J(R"({"b":1,"a":[2]})");
    EXPECT_EQ(tlsClientHelloSpecsText(nullptr), std::nullopt);
    EXPECT_EQ(tlsClientHelloSpecsText(&braces), std::nullopt);
    EXPECT_EQ(tlsClientHelloSpecsText(&emptyMap), std::nullopt);
    EXPECT_EQ(tlsClientHelloSpecsText(&emptyList), std::optional<QString>(QStringLiteral("[]")));
    EXPECT_EQ(h2ProfilesText(&text), std::optional<QString>(QStringLiteral("abc")));
    EXPECT_EQ(h2ProfilesText(&map), std::optional<QString>(QStringLiteral(R"({"b":1,"a":[2]})")));
    EXPECT_EQ(mirelConfigText(&emptyMap), std::optional<QString>(QStringLiteral("{}")));
    EXPECT_EQ(mirelConfigText(&braces), std::optional<QString>(QStringLiteral("{}")));
    const Json badUtf8 = Json::array({ std::string("\xff") });
    EXPECT_EQ(mirelConfigText(&badUtf8), std::nullopt);
}

// --- a parse's nodes: kept small, read back as before -------------------------------------------

const char* const kLinkSubscription = "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpiZW5jaC1wYXNzd29yZA@127.0.0.1:20000#bench-0\n"
                                      "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpiZW5jaC1wYXNzd29yZA@127.0.0.1:20001#bench-1\n"
                                      "ss://YWVzLTEyOC1nY206b3RoZXI@10.0.0.2:8388#other\n"
                                      "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpiZW5jaC1wYXNzd29yZA@127.0.0.1:20002#bench-2\n"
                                      "vless://id-1@h1.example:443?type=ws&security=tls&sni=s.example&path=%2Fws&host=cdn.example#V%201\n"
                                      "vless://id-1@h2.example:443?type=ws&security=tls&sni=s.example&path=%2Fws&host=cdn.example#V%202\n"
                                      "trojan://pw@t.example:443?sni=t.example&type=grpc&serviceName=svc#T\n"
                                      "hy2://pw@y.example:443?sni=y.example&insecure=1#H\n"
                                      "vmess://"
                                      "eyJ2IjoiMiIsInBzIjoiVk0iLCJhZGQiOiJ2LmV4YW1wbGUiLCJwb3J0IjoiNDQzIiwiaWQiOiJ1MSIsImFpZCI6MCwibmV0Ijoi"
                                      "d3MiLCJwYXRoIjoiL3YiLCJ0bHMiOiJ0bHMifQ==\n";
const char* const kClashSubscription
    = "proxies:\n"
      "  - {name: a, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: pw, udp: true, up: 1.5}\n"
      "  - {name: b, type: ss, server: s.example, port: 8389, cipher: aes-128-gcm, password: pw, udp: true, up: 1.0}\n"
      "  - {name: c, type: ss, server: s.example, port: 8390.0, cipher: aes-128-gcm, password: '1', zero: -0.0}\n"
      "  - {name: d, type: vmess, server: v.example, port: 443, uuid: u2, alterId: 0, cipher: auto, tls: true, network: ws, ws-opts: "
      "{path: /p, headers: {Host: cdn.example}}}\n"
      "  - {name: e, type: trojan, server: t.example, port: 443, password: pw, sni: t.example, skip-cert-verify: false, alpn: [h2, "
      "http/1.1]}\n"
      "  - {name: f, type: hysteria2, server: y.example, port: 443, password: pw, up: 100, down: 2.5e2}\n";

// The nodes' fields and option maps in one line each, and the snapshot's form of the list.
std::vector<std::string> fieldsOf(const QList<ServerNode>& nodes)
{
    std::vector<std::string> out;
    const auto shown = [](const std::optional<QString>& v) { return v ? "\"" + v->toStdString() + "\"" : std::string("none"); };
    for (const ServerNode& node : nodes) {
        out.push_back(node.protocol().toStdString() + '|' + node.name().toStdString() + '|' + node.server().toStdString() + '|'
            + std::to_string(node.port()) + '|' + shown(node.uuid()) + '|' + shown(node.alterId()) + '|' + shown(node.network()) + '|'
            + shown(node.security()) + '|' + compact(node.options()));
    }
    return out;
}

std::string snapshotFormOf(const QList<ServerNode>& nodes)
{
    std::string out;
    for (const ServerNode& node : nodes)
        out += (out.empty() ? "" : ",") + compact(node.toJson());
    return out;
}

// What these subscriptions gave before the nodes shared their texts and option maps, byte for
// byte: integers stay integers, 1.0 and -0.0 stay as they were, keys keep their order.
TEST(ParsedNodes, ReadBackExactlyAsTheyDidBeforeTheyWereKeptSmall)
{
    const QList<ServerNode> links = parseContentForWorker(QString::fromUtf8(kLinkSubscription));
    EXPECT_EQ(fieldsOf(links),
        (std::vector<std::string> {
            R"(shadowsocks|bench-0|127.0.0.1|20000|"bench-password"|none|none|"chacha20-ietf-poly1305"|{"password":"bench-password","method":"chacha20-ietf-poly1305"})",
            R"(shadowsocks|bench-1|127.0.0.1|20001|"bench-password"|none|none|"chacha20-ietf-poly1305"|{"password":"bench-password","method":"chacha20-ietf-poly1305"})",
            R"(shadowsocks|other|10.0.0.2|8388|"other"|none|none|"aes-128-gcm"|{"password":"other","method":"aes-128-gcm"})",
            R"(shadowsocks|bench-2|127.0.0.1|20002|"bench-password"|none|none|"chacha20-ietf-poly1305"|{"password":"bench-password","method":"chacha20-ietf-poly1305"})",
            R"(vless|V 1|h1.example|443|"id-1"|none|"ws"|none|{"uuid":"id-1","server":"h1.example","port":443,"security":"tls","sni":"s.example","host":"cdn.example","path":"/ws"})",
            R"(vless|V 2|h2.example|443|"id-1"|none|"ws"|none|{"uuid":"id-1","server":"h2.example","port":443,"security":"tls","sni":"s.example","host":"cdn.example","path":"/ws"})",
            R"(trojan|T|t.example|443|"pw"|none|"grpc"|none|{"password":"pw","server":"t.example","port":443,"sni":"t.example","serviceName":"svc"})",
            R"(hysteria2|H|y.example|443|"pw"|none|"udp"|none|{"password":"pw","auth":"pw","server":"y.example","port":443,"sni":"y.example","allowInsecure":true})",
            R"(vmess|VM|v.example|443|"u1"|"0"|"ws"|"auto"|{"v":"2","ps":"VM","add":"v.example","port":"443","id":"u1","aid":0,"net":"ws","path":"/v","tls":"tls"})",
        }));
    EXPECT_EQ(snapshotFormOf(links),
        R"({"password":"bench-password","method":"chacha20-ietf-poly1305","name":"bench-0","type":"shadowsocks","server":"127.0.0.1","port":20000,"uuid":"bench-password"},{"password":"bench-password","method":"chacha20-ietf-poly1305","name":"bench-1","type":"shadowsocks","server":"127.0.0.1","port":20001,"uuid":"bench-password"},{"password":"other","method":"aes-128-gcm","name":"other","type":"shadowsocks","server":"10.0.0.2","port":8388,"uuid":"other"},{"password":"bench-password","method":"chacha20-ietf-poly1305","name":"bench-2","type":"shadowsocks","server":"127.0.0.1","port":20002,"uuid":"bench-password"},{"uuid":"id-1","server":"h1.example","port":443,"security":"tls","sni":"s.example","host":"cdn.example","path":"/ws","name":"V 1","type":"vless"},{"uuid":"id-1","server":"h2.example","port":443,"security":"tls","sni":"s.example","host":"cdn.example","path":"/ws","name":"V 2","type":"vless"},{"password":"pw","server":"t.example","port":443,"sni":"t.example","serviceName":"svc","name":"T","type":"trojan","uuid":"pw"},{"password":"pw","auth":"pw","server":"y.example","port":443,"sni":"y.example","allowInsecure":true,"name":"H","type":"hysteria2","uuid":"pw"},{"v":"2","ps":"VM","add":"v.example","port":"443","id":"u1","aid":0,"net":"ws","path":"/v","tls":"tls","name":"VM","type":"vmess","server":"v.example","uuid":"u1"})");

    const QList<ServerNode> clash = parseContentForWorker(QString::fromUtf8(kClashSubscription));
    EXPECT_EQ(fieldsOf(clash),
        (std::vector<std::string> {
            R"(shadowsocks|a|s.example|8388|"pw"|none|none|"aes-128-gcm"|{"name":"a","type":"ss","server":"s.example","port":8388,"cipher":"aes-128-gcm","password":"pw","udp":true,"up":1.5})",
            R"(shadowsocks|b|s.example|8389|"pw"|none|none|"aes-128-gcm"|{"name":"b","type":"ss","server":"s.example","port":8389,"cipher":"aes-128-gcm","password":"pw","udp":true,"up":1.0})",
            R"(shadowsocks|c|s.example|8390|"1"|none|none|"aes-128-gcm"|{"name":"c","type":"ss","server":"s.example","port":8390.0,"cipher":"aes-128-gcm","password":"1","zero":-0.0})",
            R"(vmess|d|v.example|443|"u2"|"0"|"ws"|"auto"|{"name":"d","type":"vmess","server":"v.example","port":443,"uuid":"u2","alterId":0,"cipher":"auto","tls":"tls","network":"ws","ws-opts":{"path":"/p","headers":{"Host":"cdn.example"}},"host":"cdn.example","path":"/p"})",
            R"(trojan|e|t.example|443|"pw"|none|"tcp"|none|{"name":"e","type":"trojan","server":"t.example","port":443,"password":"pw","sni":"t.example","skip-cert-verify":false,"alpn":"h2,http/1.1"})",
            R"(hysteria2|f|y.example|443|"pw"|none|"udp"|none|{"name":"f","type":"hysteria2","server":"y.example","port":443,"password":"pw","up":100,"down":250.0,"sni":null})",
        }));
    EXPECT_EQ(snapshotFormOf(clash),
        R"({"name":"a","type":"ss","server":"s.example","port":8388,"cipher":"aes-128-gcm","password":"pw","udp":true,"up":1.5,"uuid":"pw"},{"name":"b","type":"ss","server":"s.example","port":8389,"cipher":"aes-128-gcm","password":"pw","udp":true,"up":1.0,"uuid":"pw"},{"name":"c","type":"ss","server":"s.example","port":8390.0,"cipher":"aes-128-gcm","password":"1","zero":-0.0,"uuid":"1"},{"name":"d","type":"vmess","server":"v.example","port":443,"uuid":"u2","alterId":0,"cipher":"auto","tls":"tls","network":"ws","ws-opts":{"path":"/p","headers":{"Host":"cdn.example"}},"host":"cdn.example","path":"/p"},{"name":"e","type":"trojan","server":"t.example","port":443,"password":"pw","sni":"t.example","skip-cert-verify":false,"alpn":"h2,http/1.1","uuid":"pw"},{"name":"f","type":"hysteria2","server":"y.example","port":443,"password":"pw","up":100,"down":250.0,"sni":null,"uuid":"pw"})");
}

TEST(ParsedNodes, RepeatedTextsAndIdenticalOptionMapsAreHeldOnce)
{
    const QList<ServerNode> nodes = parseContentForWorker(QString::fromUtf8(kLinkSubscription));
    ASSERT_EQ(nodes.size(), 9);
    const ServerNode& bench0 = nodes.at(0);
    const ServerNode& bench1 = nodes.at(1);
    const ServerNode& other = nodes.at(2);
    const ServerNode& bench2 = nodes.at(3); // after a node with other values
    for (const ServerNode* same : { &bench1, &bench2 }) {
        EXPECT_EQ(&same->options(), &bench0.options());
        EXPECT_TRUE(same->server().isSharedWith(bench0.server()));
        EXPECT_TRUE(same->uuid()->isSharedWith(*bench0.uuid()));
        EXPECT_TRUE(same->security()->isSharedWith(*bench0.security()));
        EXPECT_FALSE(same->name().isSharedWith(bench0.name()));
    }
    EXPECT_NE(&other.options(), &bench0.options());
    EXPECT_FALSE(other.server().isSharedWith(bench0.server()));
    // The two vless links differ in their servers, which their maps hold; the uuid is the same.
    EXPECT_NE(&nodes.at(5).options(), &nodes.at(4).options());
    EXPECT_TRUE(nodes.at(5).uuid()->isSharedWith(*nodes.at(4).uuid()));
    EXPECT_TRUE(nodes.at(5).network()->isSharedWith(*nodes.at(4).network()));

    // Without a parse around them, nodes share nothing.
    const ServerNode a = makeNode("vless", R"({"k":1})");
    const ServerNode b = makeNode("vless", R"({"k":1})");
    EXPECT_NE(&a.options(), &b.options());
    EXPECT_FALSE(a.server().isSharedWith(b.server()));
}

// Maps the JSON library calls equal are shared only when nothing could tell them apart.
TEST(ParsedNodes, OptionMapsThatOnlyCompareEqualAreNotShared)
{
    const struct {
        const char* first;
        const char* second;
        bool shared;
    } cases[] = {
        { R"({"k":1})", R"({"k":1})", true },
        { R"({"k":{"a":[1,"x",null,true]}})", R"({"k":{"a":[1,"x",null,true]}})", true },
        { R"({"k":1.5})", R"({"k":1.5})", true },
        { R"({"k":1})", R"({"k":1.0})", false },
        { R"({"k":0.0})", R"({"k":-0.0})", false },
        { R"({"k":"1"})", R"({"k":1})", false },
        { R"({"k":true})", R"({"k":1})", false },
        { R"({"a":1,"b":2})", R"({"b":2,"a":1})", false },
        { R"({"k":[1]})", R"({"k":[1.0]})", false },
        { R"({"k":{"a":1}})", R"({"k":{"a":2}})", false },
        { R"({"k":null})", R"({})", false },
    };
    for (const auto& c : cases) {
        const NodeFieldPool pool;
        const ServerNode first = makeNode("vless", c.first);
        const ServerNode second = makeNode("vless", c.second);
        EXPECT_EQ(&second.options() == &first.options(), c.shared) << c.first << " / " << c.second;
        EXPECT_EQ(compact(first.options()), compact(J(c.first)));
        EXPECT_EQ(compact(second.options()), compact(J(c.second)));
    }
}

// A copy carries the probe results of the node it copies; results written on a copy stay there.
TEST(ParsedNodes, ProbeResultsBelongToTheirCopy)
{
    ServerNode node = makeNode("vless", "{}");
    EXPECT_EQ(node.probe(), NodeProbeResult {});
    ServerNode copy = node;
    copy.probe().latencyMs = 42;
    copy.probe().probeTarget = QStringLiteral("t.example");
    EXPECT_EQ(std::as_const(node).probe().latencyMs, std::nullopt);
    const ServerNode copyOfCopy = copy;
    EXPECT_EQ(copyOfCopy.probe().latencyMs, 42);
    EXPECT_EQ(copyOfCopy.probe().probeTarget, QStringLiteral("t.example"));
    node = copy;
    EXPECT_EQ(std::as_const(node).probe().latencyMs, 42);
    copy.probe().latencyMs = -1;
    EXPECT_EQ(std::as_const(node).probe().latencyMs, 42);
    EXPECT_EQ(copyOfCopy.probe().latencyMs, 42);
    ServerNodeExtras extras;
    extras.probe.coldMs = 7;
    EXPECT_EQ(makeNode("vless", "{}", extras).probe().coldMs, 7);
    EXPECT_EQ(node, copy) << "the probe results are no part of the identity";
}

} // namespace
