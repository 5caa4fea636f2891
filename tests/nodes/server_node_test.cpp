#include "app/nodes/node_errors.h"
#include "app/nodes/node_identity.h"
#include "tests/nodes/node_test_util.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSet>

#include <thread>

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

} // namespace
