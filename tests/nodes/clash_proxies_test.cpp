#include "app/log/secure_logger.h"
#include "app/nodes/clash_proxies.h"
#include "tests/nodes/node_test_util.h"

#include <gtest/gtest.h>

namespace {

struct MapCase {
    const char* label;
    const char* map;
    const char* protocol;
    const char* server;
    qint64 port;
    const char* name;
    std::optional<QString> uuid;
    std::optional<QString> network;
    std::optional<QString> security;
    const char* options; // nullptr: options not checked
};

TEST(ClashMaps, EachTypeBecomesItsNode)
{
    const std::vector<MapCase> cases = {
        { "vmess ws",
            R"({"name":" V1 ","type":"vmess","server":"v.example","port":"443","uuid":"u","aid":2,"ws-opts":{"path":"/w","headers":{"Host":"h.example"}},"tls":true,"servername":"sv","sni":"sn","alpn":["h2","http/1.1"]})",
            "vmess", "v.example", 443, "V1", QStringLiteral("u"), QStringLiteral("ws"), QStringLiteral("auto"),
            R"({"name":" V1 ","type":"vmess","server":"v.example","port":"443","uuid":"u","aid":2,"ws-opts":{"path":"/w","headers":{"Host":"h.example"}},"tls":"tls","servername":"sv","sni":"sn","alpn":"h2,http/1.1","host":"h.example","path":"/w"})" },
        { "vmess guessed from add and id", R"({"add":"a.example","port":1,"id":"i","ps":"P"})", "vmess", "a.example", 1, "P",
            QStringLiteral("i"), QStringLiteral("tcp"), QStringLiteral("auto"), nullptr },
        { "trojan ws keeps tcp", R"({"name":"T","type":"trojan","server":"t.example","port":443,"password":"pw","ws-opts":{"path":"/x"}})",
            "trojan", "t.example", 443, "T", QStringLiteral("pw"), QStringLiteral("tcp"), std::nullopt,
            R"({"name":"T","type":"trojan","server":"t.example","port":443,"password":"pw","ws-opts":{"path":"/x"},"sni":"t.example","path":"/x"})" },
        { "vless reality grpc",
            R"({"name":"L","type":"vless","server":"l.example","port":443,"uuid":"id","network":"grpc","grpc-opts":{"grpc-service-name":"svc","multiMode":"yes"},"reality-opts":{"public-key":"PK","short-id":"01"},"client-fingerprint":"chrome"})",
            "vless", "l.example", 443, "L", QStringLiteral("id"), QStringLiteral("grpc"), std::nullopt,
            R"({"name":"L","type":"vless","server":"l.example","port":443,"uuid":"id","network":"grpc","grpc-opts":{"grpc-service-name":"svc","multiMode":"yes"},"reality-opts":{"public-key":"PK","short-id":"01"},"client-fingerprint":"chrome","security":"reality","sni":"l.example","fp":"chrome","pbk":"PK","sid":"01","serviceName":"svc","multiMode":true})" },
        { "vless xhttp from split options",
            R"({"type":"vless","server":"x","port":1,"uuid":"i","splithttp-opts":{"path":"/s","mode":"auto"}})", "vless", "x", 1, "Unknown",
            QStringLiteral("i"), QStringLiteral("splithttp"), std::nullopt, nullptr },
        { "vmess http lists its paths: the first is the path",
            R"({"name":"H","type":"vmess","server":"v.example","port":80,"uuid":"u","network":"http","http-opts":{"method":"GET","path":["/p","/q"]}})",
            "vmess", "v.example", 80, "H", QStringLiteral("u"), QStringLiteral("http"), QStringLiteral("auto"),
            R"({"name":"H","type":"vmess","server":"v.example","port":80,"uuid":"u","network":"http","http-opts":{"method":"GET","path":["/p","/q"]},"path":"/p"})" },
        { "ss keeps the map",
            R"({"name":"S","type":"ss","server":"s.example","port":8388,"cipher":"aes-128-gcm","password":"pw","plugin":"x"})",
            "shadowsocks", "s.example", 8388, "S", QStringLiteral("pw"), std::nullopt, QStringLiteral("aes-128-gcm"),
            R"({"name":"S","type":"ss","server":"s.example","port":8388,"cipher":"aes-128-gcm","password":"pw","plugin":"x"})" },
        { "shadowsocks2022 method", R"({"type":"shadowsocks2022","server":"s","port":1,"method":"2022-blake3","password":"k"})",
            "shadowsocks", "s", 1, "Unknown", QStringLiteral("k"), std::nullopt, QStringLiteral("2022-blake3"), nullptr },
        { "hysteria2 without sni", R"({"type":"hysteria2","server":"h","port":443,"password":"p"})", "hysteria2", "h", 443, "Unknown",
            QStringLiteral("p"), QStringLiteral("udp"), std::nullopt,
            R"({"type":"hysteria2","server":"h","port":443,"password":"p","sni":null})" },
        { "wireguard text reserved",
            R"({"type":"wireguard","server":"w","port":51820,"private-key":"K","public-key":"P","reserved":"x","allowed-ips":["0.0.0.0/0","::/0"]})",
            "wireguard", "w", 51820, "Unknown", QStringLiteral("K"), std::nullopt, std::nullopt,
            R"({"type":"wireguard","server":"w","port":51820,"private-key":"K","public-key":"P","reserved":null,"allowed-ips":["0.0.0.0/0","::/0"],"privateKey":"K","secretKey":"K","publicKey":"P","endpoint":"w:51820","address":"10.0.0.1/32","mtu":1420,"allowedIPs":"0.0.0.0/0,::/0"})" },
        { "tuic", R"({"type":"tuic","server":"t","port":443,"uuid":"u","token":"tk","congestion-controller":"bbr","alpn":["h3"]})", "tuic",
            "t", 443, "Unknown", QStringLiteral("u"), std::nullopt, std::nullopt,
            R"({"type":"tuic","server":"t","port":443,"uuid":"u","token":"tk","congestion-controller":"bbr","alpn":"h3","password":"tk","congestion_control":"bbr","udp_relay_mode":"native","sni":"t"})" },
        { "umbrine",
            R"({"type":"umbrine","server":"u","port":443,"password":"p","skip-cert-verify":true,"template-id":"T","cover-traffic":"c","cn-reachable":"maybe"})",
            "umbrine", "u", 443, "Unknown", QStringLiteral("p"), QStringLiteral("tcp"), std::nullopt,
            R"({"type":"umbrine","server":"u","port":443,"password":"p","skip-cert-verify":true,"template-id":"T","cover-traffic":"c","cn-reachable":"maybe","coverTraffic":"c","templateId":"T","security":"tls","sni":"u","allowInsecure":true,"cnReachable":"maybe"})" },
        { "vantrel from endpoint", R"({"name":"VT","server":"","endpoint":{"domain":"  ","ip":" 9.9.9.9 ","port":"443"}})", "vantrel",
            "9.9.9.9", 443, "VT", QString(), QStringLiteral("tcp"), std::nullopt, nullptr },
        { "anytls", R"({"type":"anytls","server":"a","port":443,"password":"p","tls":true,"pbk":"own"})", "anytls", "a", 443, "Unknown",
            QStringLiteral("p"), QStringLiteral("tcp"), std::nullopt,
            R"({"type":"anytls","server":"a","port":443,"password":"p","tls":true,"pbk":"own","security":"tls","sni":"a"})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ServerNode node = ServerNode::fromClashConfig(J(c.map));
        EXPECT_EQ(node.protocol(), QString::fromUtf8(c.protocol));
        EXPECT_EQ(node.server(), QString::fromUtf8(c.server));
        EXPECT_EQ(node.port(), c.port);
        EXPECT_EQ(node.name(), QString::fromUtf8(c.name));
        EXPECT_EQ(node.uuid(), c.uuid);
        EXPECT_EQ(node.network(), c.network);
        EXPECT_EQ(node.security(), c.security);
        if (c.options) {
            EXPECT_EQ(compact(node.options()), c.options);
        }
    }
}

TEST(ClashMaps, VmessAlterIdAndCapitalisedType)
{
    EXPECT_EQ(ServerNode::fromClashConfig(J(R"({"type":"vmess","server":"v","port":1})")).alterId(), QStringLiteral("0"));
    EXPECT_EQ(ServerNode::fromClashConfig(J(R"({"type":"vmess","server":"v","port":1,"aid":2})")).alterId(), QStringLiteral("2"));
    QStringList printed;
    SecureLogger::setConsolePrintHook([&](const QString& t) { printed << t; });
    const ServerNode odd = ServerNode::fromClashConfig(J(R"({"type":"VMess","name":"Odd","server":"v","port":1})"));
    SecureLogger::setConsolePrintHook({});
    EXPECT_EQ(odd.protocol(), QStringLiteral("VMess"));
    EXPECT_EQ(printed,
        QStringList {
            QStringLiteral("[ServerNode] fromClashConfig: unrecognized proxy type \"VMess\" for node \"Odd\" - node will be unusable") });
}

TEST(ClashMaps, NodeJsonFormReadsBack)
{
    ServerNodeExtras extras;
    extras.uuid = QStringLiteral("pw");
    const ServerNode original = ServerNode(QStringLiteral("t.example"), QStringLiteral("T"), 443, QStringLiteral("trojan"),
        J(R"({"password":"pw","server":"t.example","port":443,"sni":"s.example"})"), extras);
    const ServerNode back = ServerNode::fromClashConfig(original.toJson());
    EXPECT_EQ(back.protocol(), QStringLiteral("trojan"));
    EXPECT_EQ(back.name(), QStringLiteral("T"));
    EXPECT_EQ(back, original);
}

TEST(ClashDocuments, ProxiesListWithMapsAndJsonTexts)
{
    const QString yaml = QStringLiteral("port: 7890\n"
                                        "proxies:\n"
                                        "  - {name: A, type: ss, server: a.example, port: 8388, cipher: aes-128-gcm, password: 'pw'}\n"
                                        "  - name: B\n"
                                        "    type: trojan\n"
                                        "    server: b.example\n"
                                        "    port: 443\n"
                                        "    password: \"0123\"\n"
                                        "    udp: true\n"
                                        "  - '{\"name\":\"C\",\"type\":\"vless\",\"server\":\"c.example\",\"port\":1,\"uuid\":\"i\"}'\n"
                                        "  - 42\n"
                                        "  - '[1]'\n");
    const auto nodes = parseClashProxies(yaml);
    ASSERT_EQ(nodes.size(), 3);
    EXPECT_EQ(nodes[0].name(), QStringLiteral("A"));
    EXPECT_EQ(
        compact(nodes[0].options()), R"({"name":"A","type":"ss","server":"a.example","port":8388,"cipher":"aes-128-gcm","password":"pw"})");
    EXPECT_EQ(nodes[1].uuid(), QStringLiteral("0123")); // quoted: stays a text
    EXPECT_EQ(nodes[1].options()["udp"], Json(true));
    EXPECT_EQ(nodes[2].protocol(), QStringLiteral("vless"));
}

TEST(ClashDocuments, DocumentsThatGiveNoNodes)
{
    const std::vector<const char*> bad = {
        "proxies:\n  - {name: A, type: ss}\n---\nproxies: []\n", // two documents
        "- just\n- a list\n",
        "port: 7890\n",
        "proxies: {a: 1}\n",
        "proxies: [unclosed\n",
        "\t- broken: [\n",
        "",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parseClashProxies(QString::fromUtf8(text)).isEmpty());
    }
    // The parser makes no progress on a lone flow separator; that must end, not spin.
    EXPECT_TRUE(parseClashProxies(QStringLiteral(",")).isEmpty());
    EXPECT_TRUE(parseClashProxies(QStringLiteral("proxies:\n  - {type: ss, server: a, port: 1}\n,\n")).isEmpty());
    // Duplicate keys make the document invalid YAML.
    EXPECT_TRUE(parseClashProxies(QStringLiteral("proxies:\n  - {type: ss, server: a, server: b, port: 1}\n")).isEmpty());
    // Deep nesting is refused before it reaches the parser.
    EXPECT_TRUE(parseClashProxies(QStringLiteral("proxies:\n  - ") + QString(100000, QLatin1Char('[')) + QStringLiteral("\n")).isEmpty());
}

TEST(ClashDocuments, AnchorsAndDuplicateNames)
{
    const auto nodes = parseClashProxies(QStringLiteral("base: &b {type: ss, cipher: aes-128-gcm, password: p}\n"
                                                        "proxies:\n"
                                                        "  - &first {name: Same, type: ss, server: a, port: 1}\n"
                                                        "  - *first\n"
                                                        "  - {name: Same, type: trojan, server: b, port: 2, opts: *b}\n"));
    ASSERT_EQ(nodes.size(), 3);
    EXPECT_EQ(nodes[0].name(), nodes[1].name());
    EXPECT_EQ(nodes[2].options()["opts"]["cipher"], "aes-128-gcm");

    // Aliases of aliases would expand far beyond the text; the expansion is bounded.
    QString bomb = QStringLiteral("a: &a [x, x, x, x, x, x, x, x, x, x]\n");
    QChar previous = QLatin1Char('a');
    for (char level = 'b'; level <= 'k'; ++level) {
        bomb += QStringLiteral("%1: &%1 [*%2, *%2, *%2, *%2, *%2, *%2, *%2, *%2, *%2, *%2]\n").arg(QLatin1Char(level)).arg(previous);
        previous = QLatin1Char(level);
    }
    bomb += QStringLiteral("proxies:\n  - {type: ss, server: a, port: 1, x: *k}\n");
    EXPECT_TRUE(parseClashProxies(bomb).isEmpty());
}

TEST(ClashDocuments, NestingDeeperThan64LevelsRefusesTheDocument)
{
    const QString proxy = QStringLiteral("proxies:\n  - type: ss\n    server: a\n    port: 1\n    x:\n");
    // The root, the list and the proxy are levels 1 to 3; then maps, one per extra blank of
    // indentation, from level 4, and leaf below the last.
    auto blockLevels = [&proxy](int maps, const QString& leaf) {
        QString text = proxy;
        for (int i = 0; i < maps; ++i)
            text += QString(5 + i, QLatin1Char(' ')) + QStringLiteral("k:\n");
        return text + QString(5 + maps, QLatin1Char(' ')) + leaf + QLatin1Char('\n');
    };
    auto flow
        = [](int levels, const QString& inner) { return QString(levels, QLatin1Char('[')) + inner + QString(levels, QLatin1Char(']')); };
    const struct {
        const char* label;
        QString text;
        qsizetype nodes;
    } cases[] = {
        { "block, 64 levels in all", blockLevels(61, QStringLiteral("v")), 1 },
        { "block, 65 levels in all", blockLevels(62, QStringLiteral("v")), 0 },
        { "block around flow, 69 levels", blockLevels(30, flow(36, QStringLiteral("1"))), 0 },
        { "alias placed where it fits",
            QStringLiteral("deep: &d ") + flow(40, QStringLiteral("1"))
                + QStringLiteral("\nproxies:\n  - {type: ss, server: a, port: 1, x: *d}\n"),
            1 },
        { "alias placed too deep",
            QStringLiteral("deep: &d ") + flow(40, QStringLiteral("1"))
                + QStringLiteral("\nproxies:\n  - {type: ss, server: a, port: 1, x: ") + flow(30, QStringLiteral("*d"))
                + QStringLiteral("}\n"),
            0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseClashProxies(c.text).size(), c.nodes) << c.label;
}

TEST(ClashDocuments, ScalarsResolveAsYaml)
{
    const auto nodes = parseClashProxies(QStringLiteral("proxies:\n  - {type: hysteria2, server: h, port: 0x1bb, password: ~, up: 1.5, "
                                                        "down: .inf, obfs: null, insecure: True, tag: 'yes'}\n"));
    ASSERT_EQ(nodes.size(), 1);
    EXPECT_EQ(nodes[0].port(), 443);
    EXPECT_EQ(nodes[0].name(), QStringLiteral("yes"));
    EXPECT_EQ(nodes[0].uuid(), std::nullopt);
    EXPECT_EQ(nodes[0].options()["up"], Json(1.5));
    EXPECT_TRUE(nodes[0].options()["obfs"].is_null());
    EXPECT_EQ(nodes[0].options()["insecure"], Json(true));
}

} // namespace
