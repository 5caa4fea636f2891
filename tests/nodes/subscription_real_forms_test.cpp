// Subscription bodies in the forms real panels and converters write, through the whole parse
// (reader choice, link or map reader, filter): each gives the outbound the core must get, or is
// left out with the log line that names the option the core cannot carry or must have.

#include "app/nodes/subscription_sources.h"
#include "tests/nodes/node_test_util.h"

#include <gtest/gtest.h>

namespace {

struct RealForm {
    const char* label;
    std::string body;
    // The compact outbound description of the one node kept; empty when the node is left out.
    const char* outbound;
    // The log line of the parse; empty when nothing is logged.
    const char* logged;
};

std::vector<RealForm> realForms()
{
    return {
        // Shadowsocks share links.
        { "SIP002 plain userinfo, percent-encoded SS-2022 key",
            "ss://2022-blake3-aes-128-gcm:YctPZ6U7xPPcU%2Bgp3u%2BOTQ%3D%3D@192.168.100.1:8888#Example2",
            R"({"c":"a4","s":{"m":"2022-blake3-aes-128-gcm","sv":[{"a":"192.168.100.1","p":8888,"pw":"YctPZ6U7xPPcU+gp3u+OTQ==","m":"2022-blake3-aes-128-gcm","ut":true}]}})",
            "" },
        { "SIP002 base64 userinfo with escaped padding", "ss://YWVzLTEyOC1nY206dGVzdA%3D%3D@192.168.100.1:8888#Example1",
            R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"192.168.100.1","p":8888,"pw":"test","m":"aes-128-gcm","ut":true}]}})", "" },
        { "SIP002 base64 userinfo without padding", "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888",
            R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"192.168.100.1","p":8888,"pw":"test","m":"aes-128-gcm","ut":true}]}})", "" },
        { "a lone percent sign stays as written", "ss://aes-128-gcm:50%off@h.example:8388",
            R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"h.example","p":8388,"pw":"50%off","m":"aes-128-gcm","ut":true}]}})", "" },
        { "an escape that is not UTF-8 leaves the password as written", "ss://aes-128-gcm:p%FFw@h.example:8388",
            R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"h.example","p":8388,"pw":"p%FFw","m":"aes-128-gcm","ut":true}]}})", "" },
        { "legacy link, one @ in the password", "ss://" + base64Of("aes-256-gcm:p@ss@h.example:8388") + "#L1",
            R"({"c":"a4","s":{"m":"aes-256-gcm","sv":[{"a":"h.example","p":8388,"pw":"p@ss","m":"aes-256-gcm","ut":true}]}})", "" },
        { "legacy link, several @", "ss://" + base64Of("aes-256-gcm:p@s@@s@h.example:8388"),
            R"({"c":"a4","s":{"m":"aes-256-gcm","sv":[{"a":"h.example","p":8388,"pw":"p@s@@s","m":"aes-256-gcm","ut":true}]}})", "" },
        { "legacy link, @ and : together", "ss://" + base64Of("aes-256-gcm:p@s:s@@h.example:8388"),
            R"({"c":"a4","s":{"m":"aes-256-gcm","sv":[{"a":"h.example","p":8388,"pw":"p@s:s@","m":"aes-256-gcm","ut":true}]}})", "" },
        { "legacy link in URL-safe base64", "ss://" + base64UrlOf("aes-256-gcm:p@ss?>@h.example:8388"),
            R"({"c":"a4","s":{"m":"aes-256-gcm","sv":[{"a":"h.example","p":8388,"pw":"p@ss?>","m":"aes-256-gcm","ut":true}]}})", "" },
        { "plain link with an unescaped @ in the password", "ss://aes-256-gcm:p@ss@h.example:8388",
            R"({"c":"a4","s":{"m":"aes-256-gcm","sv":[{"a":"h.example","p":8388,"pw":"p@ss","m":"aes-256-gcm","ut":true}]}})", "" },
        { "SIP002 with an obfs plugin",
            "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dexample.com#P1", "",
            "[Sub] dropping node \"P1\": unsupported option \"plugin\"" },
        { "SIP002 with a v2ray plugin", "ss://aes-128-gcm:pw@h.example:443?plugin=v2ray-plugin%3Btls%3Bhost%3Dcdn.example#P2", "",
            "[Sub] dropping node \"P2\": unsupported option \"plugin\"" },

        // The other URI forms: the credential is the userinfo, percent-escapes decoded.
        { "trojan with an escaped password", "trojan://p%40ss%3Aw%2B0rd@t.example:443?sni=s.example#T",
            R"({"c":"a3","s":{"sv":[{"a":"t.example","p":443,"pw":"p@ss:w+0rd"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"s.example"}}})",
            "" },
        { "hysteria2 with an escaped password", "hysteria2://s%2Fe%3Dc@h.example:443?sni=s.example#H",
            R"({"c":"a5","s":{"v":2,"a":"h.example","p":443,"pw":"s/e=c"},"ss":{"n":"hysteria","sc":"tls","hy":{"v":2,"au":"s/e=c","cg":"bbr"},"ts":{"sn":"s.example"}}})",
            "" },
        { "tuic with an escaped colon in the password", "tuic://uuid-1:p%3Aw%40d@t.example:443",
            R"({"c":"a7","s":{"sv":[{"a":"t.example","p":443,"ui":"uuid-1","pw":"p:w@d","cc":"cubic","ur":"native"}]},"ss":{"sc":"tls","ts":{"sn":"t.example","al":["h3"]}}})",
            "" },
        { "anytls with an escaped password", "anytls://p%23w@a.example:443",
            R"({"c":"anytls","s":{"sv":[{"a":"a.example","p":443,"pw":"p#w"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"a.example"}}})", "" },
        { "wireguard with an escaped private key", "wg://cGF%2Bc3M%3D@w.example:51820?publicKey=UHVi",
            R"({"c":"a6","s":{"sk":"cGF+c3M=","a":["10.0.0.1/32"],"pr":[{"ep":"w.example:51820","pk":"UHVi"}],"mt":1420}})", "" },
        { "hysteria2 with salamander obfuscation", "hysteria2://pw@h.example:443?obfs=salamander&obfs-password=op#O", "",
            "[Sub] dropping node \"O\": unsupported option \"obfs\"" },
        { "hysteria2 pinned to a certificate", "hy2://pw@h.example:443?pinSHA256=deadbeef#Pin", "",
            "[Sub] dropping node \"Pin\": unsupported option \"pinSHA256\"" },
        { "wireguard without a public key", "wg://cGFzcw@w.example:51820#W1", "",
            "[Sub] dropping node \"W1\": missing option \"publicKey\"" },
        { "wireguard without a private key", "wg://@w.example:51820?publicKey=UHVi#W2", "",
            "[Sub] dropping node \"W2\": missing option \"secretKey\"" },

        // Clash documents.
        { "proxies built from one anchor by merge keys",
            "x-base: &base\n  type: trojan\n  port: 443\n  password: pw\n  sni: s.example\n"
            "proxies:\n  - <<: *base\n    name: A\n    server: a.example\n    port: 8443\n",
            R"({"c":"a3","s":{"sv":[{"a":"a.example","p":8443,"pw":"pw"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"s.example"}}})", "" },
        { "merge of a list: the earlier mapping wins, a key beside << wins over both",
            "a: &a {type: ss, cipher: aes-128-gcm, password: first, port: 1}\n"
            "b: &b {type: trojan, cipher: chacha20-ietf-poly1305, password: second, port: 2}\n"
            "proxies:\n  - {<<: [*a, *b], name: M, server: m.example, port: 8388}\n",
            R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"m.example","p":8388,"pw":"first","m":"aes-128-gcm","ut":true}]}})", "" },
        { "websocket host header written in lower case",
            "proxies:\n  - {name: W, type: vmess, server: v.example, port: 443, uuid: u-1, cipher: auto, network: ws,\n"
            "     ws-opts: {path: /ws, headers: {host: cdn.example}}}\n",
            R"({"c":"a1","s":{"vn":[{"a":"v.example","p":443,"us":[{"i":"u-1","ai":0,"sc":"auto"}]}]},"ss":{"n":"ws","ws":{"pa":"/ws","host":"cdn.example"}}})",
            "" },
        { "Clash shadowsocks with an obfs plugin",
            "proxies:\n  - {name: C1, type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: pw, plugin: obfs,\n"
            "     plugin-opts: {mode: tls, host: bing.com}}\n",
            "", "[Sub] dropping node \"C1\": unsupported option \"plugin\"" },
        { "Clash shadowsocks with shadow-tls",
            "proxies:\n  - {name: C2, type: ss, server: s.example, port: 443, cipher: aes-128-gcm, password: pw, plugin: shadow-tls,\n"
            "     plugin-opts: {host: cloud.tencent.com, password: x, version: 3}}\n",
            "", "[Sub] dropping node \"C2\": unsupported option \"plugin\"" },
        { "Clash hysteria2 with obfuscation",
            "proxies:\n  - {name: C3, type: hysteria2, server: h.example, port: 443, password: pw, obfs: salamander, obfs-password: op}\n",
            "", "[Sub] dropping node \"C3\": unsupported option \"obfs\"" },
        { "Clash wireguard without keys", "proxies:\n  - {name: C4, type: wireguard, server: w.example, port: 51820, ip: 172.16.0.2}\n", "",
            "[Sub] dropping node \"C4\": missing option \"secretKey\"" },
    };
}

TEST(SubscriptionRealForms, EachFormGivesTheCoresOutboundOrIsLeftOutWithItsReason)
{
    for (const RealForm& form : realForms()) {
        SCOPED_TRACE(form.label);
        QStringList logged;
        const QList<ServerNode> nodes
            = parseSubscriptionContent(QString::fromStdString(form.body), [&](const QString& line) { logged << line; });
        if (std::string(form.outbound).empty())
            EXPECT_TRUE(nodes.isEmpty());
        else if (nodes.size() != 1)
            ADD_FAILURE() << nodes.size() << " nodes";
        else
            EXPECT_EQ(compact(nodes.front().toOutboundJson()), form.outbound);
        EXPECT_EQ(logged, std::string(form.logged).empty() ? QStringList() : QStringList { QString::fromUtf8(form.logged) });
    }
}

// Two proxies from one anchor: both are kept, each with its own name and server.
TEST(SubscriptionRealForms, MergeKeysBuildEveryProxyOfTheirAnchor)
{
    const QList<ServerNode> nodes
        = parseSubscriptionContent(QStringLiteral("common: &common {type: ss, cipher: aes-256-gcm, password: pw, port: 8388}\n"
                                                  "proxies:\n"
                                                  "  - {<<: *common, name: HK, server: hk.example}\n"
                                                  "  - {<<: *common, name: JP, server: jp.example}\n"),
            {});
    ASSERT_EQ(nodes.size(), 2);
    EXPECT_EQ(nodes[0].name(), QStringLiteral("HK"));
    EXPECT_EQ(nodes[1].server(), QStringLiteral("jp.example"));
    EXPECT_EQ(nodes[1].protocol(), QStringLiteral("shadowsocks"));
    EXPECT_EQ(nodes[1].security(), QStringLiteral("aes-256-gcm"));
    // A quoted "<<" is an ordinary key, and a merge of a text refuses the document.
    EXPECT_TRUE(parseSubscriptionContent(QStringLiteral("proxies:\n  - {'<<': {type: ss}, name: Q, server: q, port: 1}\n"), {}).isEmpty());
    EXPECT_TRUE(
        parseSubscriptionContent(QStringLiteral("proxies:\n  - {<<: text, type: ss, name: T, server: t, port: 1}\n"), {}).isEmpty());
}

} // namespace
