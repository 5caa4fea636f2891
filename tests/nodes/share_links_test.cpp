#include "app/log/secure_logger.h"
#include "app/nodes/node_errors.h"
#include "app/nodes/share_links.h"
#include "tests/nodes/node_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct LinkCase {
    const char* label;
    std::string line;
    const char* protocol;
    const char* server;
    qint64 port;
    const char* name;
    std::optional<QString> uuid;
    std::optional<QString> network;
    const char* options;
};

std::optional<ServerNode> parseOne(const std::string& line)
{
    const auto nodes = parseShareLinks(QString::fromStdString(line));
    if (nodes.size() != 1)
        return std::nullopt;
    return nodes.front();
}

const std::string kVmessJson
    = R"({"v":"2","ps":"VM","add":"v.example","port":"443","id":"uid","aid":2,"net":"grpc","path":"svc","tls":"tls","sni":"s.example"})";

std::vector<LinkCase> linkCases()
{
    return {
        { "vless reality, HTTP network, caps",
            "vless://id-1@Example.COM:8443?type=HTTP&security=reality&sni=s.example&pbk=PK&sid=ab&insecure=1&path=%2Fp#My%20Node", "vless",
            "example.com", 8443, "My Node", QStringLiteral("id-1"), QStringLiteral("h2"),
            R"({"uuid":"id-1","server":"example.com","port":8443,"security":"reality","sni":"s.example","pbk":"PK","sid":"ab","allowInsecure":true,"path":"/p"})" },
        { "vless without port", "vless://id@h.example", "vless", "h.example", 443, "vless", QStringLiteral("id"), QStringLiteral("tcp"),
            R"({"uuid":"id","server":"h.example","port":443})" },
        { "trojan ws with peer", "trojan://pass@t.example?peer=p.example&allowinsecure=0&type=ws&host=h.example#T", "trojan", "t.example",
            443, "T", QStringLiteral("pass"), QStringLiteral("ws"),
            R"({"password":"pass","server":"t.example","port":443,"sni":"p.example","allowInsecure":false,"host":"h.example"})" },
        { "ss base64 userinfo", "ss://" + base64UrlOf("aes-256-gcm:pa:ss") + "@1.2.3.4:8388#SS1", "shadowsocks", "1.2.3.4", 8388, "SS1",
            QStringLiteral("pa:ss"), std::nullopt, R"({"password":"pa:ss","method":"aes-256-gcm"})" },
        { "ss plain userinfo keeps second colon", "ss://chacha20-ietf-poly1305:a:b@h.example:443", "shadowsocks", "h.example", 443,
            "shadowsocks", QStringLiteral("a:b"), std::nullopt, R"({"password":"a:b","method":"chacha20-ietf-poly1305"})" },
        { "ss legacy", "ss://" + base64Of("aes-128-gcm:pw@h.example:8388") + "#Legacy", "shadowsocks", "h.example", 8388, "Legacy",
            QStringLiteral("pw"), std::nullopt, R"({"password":"pw","method":"aes-128-gcm"})" },
        // The legacy form reads the port as a decimal number and keeps the node with 0 when
        // there is none; the URI forms take the scheme's default for a missing or zero port, and
        // the SIP002 form of Shadowsocks gives no node then (LinesThatYieldNoNode).
        { "ss legacy without port digits", "ss://" + base64Of("aes-128-gcm:pw@h.example:"), "shadowsocks", "h.example", 0, "shadowsocks",
            QStringLiteral("pw"), std::nullopt, R"({"password":"pw","method":"aes-128-gcm"})" },
        { "vless with port 0 takes the default", "vless://id@h.example:0", "vless", "h.example", 443, "vless", QStringLiteral("id"),
            QStringLiteral("tcp"), R"({"uuid":"id","server":"h.example","port":443})" },
        { "wg with port 0 takes the default", "wg://K@w.example:0?publicKey=P", "wireguard", "w.example", 51820, "wireguard",
            QStringLiteral("K"), std::nullopt,
            R"({"privateKey":"K","secretKey":"K","publicKey":"P","endpoint":"w.example:51820","address":"10.0.0.1/32","mtu":1420})" },
        { "trailing non-ASCII white space is trimmed", "vless://id@h.example:8443#Name\u3000\u00A0", "vless", "h.example", 8443, "Name",
            QStringLiteral("id"), QStringLiteral("tcp"), R"({"uuid":"id","server":"h.example","port":8443})" },
        { "no-break space after the port", "trojan://pw@t.example:8443\u00A0", "trojan", "t.example", 8443, "trojan", QStringLiteral("pw"),
            QStringLiteral("tcp"), R"({"password":"pw","server":"t.example","port":8443})" },
        { "hy2", "hy2://secret@h.example?sni=s.example&obfs=salamander&obfs-password=op", "hysteria2", "h.example", 443, "hysteria2",
            QStringLiteral("secret"), QStringLiteral("udp"),
            R"({"password":"secret","auth":"secret","server":"h.example","port":443,"sni":"s.example","obfs":"salamander","obfs-password":"op"})" },
        { "hysteria2 peer wins", "hysteria2://s@h.example:9443?peer=p.example&sni=s.example#H", "hysteria2", "h.example", 9443, "H",
            QStringLiteral("s"), QStringLiteral("udp"),
            R"({"password":"s","auth":"s","server":"h.example","port":9443,"sni":"p.example"})" },
        { "wg ipv6 reserved mtu", "wg://PRIVKEY@[2001:DB8::1]?publicKey=PUB&reserved=1,x,3&mtu=abc&keepAlive=25&allowedIPs=0.0.0.0/0",
            "wireguard", "2001:db8::1", 51820, "wireguard", QStringLiteral("PRIVKEY"), std::nullopt,
            R"({"privateKey":"PRIVKEY","secretKey":"PRIVKEY","publicKey":"PUB","endpoint":"2001:db8::1:51820","address":"10.0.0.1/32","mtu":1420,"reserved":[1,0,3],"allowedIPs":"0.0.0.0/0","keepAlive":25})" },
        { "wireguard without public key", "wireguard://K@w.example:1234?address=10.1.0.2/32&mtu=1280", "wireguard", "w.example", 1234,
            "wireguard", QStringLiteral("K"), std::nullopt,
            R"({"privateKey":"K","secretKey":"K","publicKey":null,"endpoint":"w.example:1234","address":"10.1.0.2/32","mtu":1280})" },
        { "wireguard numbers are decimal only", "wg://K@w.example:1?publicKey=P&mtu=0x500&keepAlive=0x19&reserved=0x1,2", "wireguard",
            "w.example", 1, "wireguard", QStringLiteral("K"), std::nullopt,
            R"({"privateKey":"K","secretKey":"K","publicKey":"P","endpoint":"w.example:1","address":"10.0.0.1/32","mtu":1420,"reserved":[0,2],"keepAlive":0})" },
        { "ss legacy hexadecimal port", "ss://" + base64Of("aes-128-gcm:pw@h.example:0x1F90"), "shadowsocks", "h.example", 0, "shadowsocks",
            QStringLiteral("pw"), std::nullopt, R"({"password":"pw","method":"aes-128-gcm"})" },
        { "tuic", "tuic://uuid-1:pa:ss@t.example:443?alpn=h3&congestion_control=bbr", "tuic", "t.example", 443, "tuic",
            QStringLiteral("uuid-1"), std::nullopt,
            R"({"uuid":"uuid-1","password":"pa:ss","server":"t.example","port":443,"congestion_control":"bbr","alpn":"h3","sni":"t.example","udp_relay_mode":"native"})" },
        { "tuic without password", "tuic://onlyuuid@t.example?insecure=yes", "tuic", "t.example", 443, "tuic", QStringLiteral("onlyuuid"),
            std::nullopt,
            R"({"uuid":"onlyuuid","password":"","server":"t.example","port":443,"congestion_control":"cubic","alpn":"h3","sni":"t.example","udp_relay_mode":"native","allowInsecure":true})" },
        { "anytls keeps http", "anytls://pw@a.example:8443?type=http&fp=chrome", "anytls", "a.example", 8443, "anytls",
            QStringLiteral("pw"), QStringLiteral("http"),
            R"({"password":"pw","server":"a.example","port":8443,"security":"tls","sni":"a.example","fp":"chrome"})" },
        { "vless socket options and race", "vless://id@h.example?tcpFastOpen=TRUE&mark=3&hr=2&fragmentPackets=tlshello", "vless",
            "h.example", 443, "vless", QStringLiteral("id"), QStringLiteral("tcp"),
            R"({"uuid":"id","server":"h.example","port":443,"handshakeRace":2,"sockopt":{"mark":3,"tcpFastOpen":true,"fragment":{"packets":"tlshello"}}})" },
        { "vmess grpc", "vmess://" + base64Of(kVmessJson), "vmess", "v.example", 443, "VM", QStringLiteral("uid"), QStringLiteral("grpc"),
            R"({"v":"2","ps":"VM","add":"v.example","port":"443","id":"uid","aid":2,"net":"grpc","path":"svc","tls":"tls","sni":"s.example","serviceName":"svc"})" },
        { "umbrine profile",
            "umbrine://"
            "pw@u.example?race=%7B%22count%22%3A2%7D&generatedRuntimePaths=a,%20b&templateId=&personaPack=%7B%22template%22%3A%7B%"
            "22templateId%22%3A%22T1%22%7D%7D#U",
            "umbrine", "u.example", 443, "U", QStringLiteral("pw"), QStringLiteral("tcp"),
            R"({"password":"pw","server":"u.example","port":443,"security":"tls","sni":"u.example","templateId":"T1","generatedRuntimePaths":["a","b"],"personaPack":{"template":{"templateId":"T1"}},"race":{"count":2}})" },
        { "umbrine reality, bad race", "umbrine://pw@u.example:8443?security=reality&pbk=K&race=%7B%22count%22%3A9%7D&cn-reachable=no",
            "umbrine", "u.example", 8443, "umbrine", QStringLiteral("pw"), QStringLiteral("tcp"),
            R"({"password":"pw","server":"u.example","port":8443,"security":"reality","sni":"u.example","pbk":"K","cnReachable":false})" },
        { "vantrel ip when domain empty",
            "vantrel://"
                + base64UrlOf(
                    R"({"tag":"VT","settings":{"endpoint":{"domain":"","ip":"5.6.7.8","port":"443"},"tls":{"sni":"x"}},"twCaps":["a"]})"),
            "vantrel", "5.6.7.8", 443, "VT", QString(), QStringLiteral("tcp"),
            R"({"tag":"VT","protocol":"vantrel","tls":{"sni":"x"},"endpoint":{"domain":"","ip":"5.6.7.8","port":"443"}})" },
        { "vantrel named from fragment",
            "vantrel://" + base64UrlOf(R"({"settings":{"endpoint":{"domain":"d.example","port":8443}}})") + "#Frag", "vantrel", "d.example",
            8443, "Frag", QString(), QStringLiteral("tcp"), R"({"protocol":"vantrel","endpoint":{"domain":"d.example","port":8443}})" },
    };
}

TEST(ShareLinks, ParsesEachSchemeIntoTheExpectedNode)
{
    for (const auto& c : linkCases()) {
        SCOPED_TRACE(c.label);
        const auto node = parseOne(c.line);
        ASSERT_TRUE(node.has_value());
        EXPECT_EQ(node->protocol(), QString::fromUtf8(c.protocol));
        EXPECT_EQ(node->server(), QString::fromUtf8(c.server));
        EXPECT_EQ(node->port(), c.port);
        EXPECT_EQ(node->name(), QString::fromUtf8(c.name));
        EXPECT_EQ(node->uuid(), c.uuid);
        EXPECT_EQ(node->network(), c.network);
        EXPECT_EQ(compact(node->options()), c.options);
    }
}

TEST(ShareLinks, CarriesCapabilitiesAndShadowsocksCipher)
{
    auto vless = parseOne("vless://id@h.example?twCaps=%5B%22c1%22%2C%22c1%22%2C%22c2%22%5D");
    ASSERT_TRUE(vless);
    EXPECT_EQ(vless->twCaps(), (QStringList { QStringLiteral("c1"), QStringLiteral("c2") }));
    auto ss = parseOne("ss://aes-128-gcm:pw@h.example:1?twCaps=%5B%22x%22%5D");
    ASSERT_TRUE(ss);
    EXPECT_EQ(ss->security(), QStringLiteral("aes-128-gcm"));
    EXPECT_EQ(ss->twCaps(), QStringList { QStringLiteral("x") });
    const auto cases = linkCases();
    const auto vantrelCase = std::find_if(
        cases.begin(), cases.end(), [](const LinkCase& c) { return c.label == std::string("vantrel ip when domain empty"); });
    ASSERT_NE(vantrelCase, cases.end());
    auto vantrel = parseOne(vantrelCase->line);
    ASSERT_TRUE(vantrel);
    EXPECT_EQ(vantrel->twCaps(), QStringList { QStringLiteral("a") });
}

TEST(ShareLinks, LinesThatYieldNoNode)
{
    const std::vector<std::pair<const char*, std::string>> bad = {
        { "ss SIP002 without port", "ss://aes-128-gcm:pw@h.example" },
        { "ss SIP002 with port 0", "ss://aes-128-gcm:pw@h.example:0" },
        { "ss legacy with a query without twCaps", "ss://" + base64Of("aes-128-gcm:pw@h.example:8388") + "?plugin=x#n" },
        { "ss legacy without @", "ss://" + base64Of("aes-128-gcm:pw") },
        { "vmess with a name after the payload", "vmess://" + base64Of(kVmessJson) + "#name" },
        { "vmess not base64", "vmess://%%%" },
        { "vmess JSON list", "vmess://" + base64Of("[1,2]") },
        { "vmess scheme in capitals", "VMESS://" + base64Of(kVmessJson) },
        { "unknown scheme", "socks5://u:p@h.example:1080" },
        { "port above 65535", "vless://id@h.example:70000" },
        { "port not a number", "trojan://pw@h.example:44a3" },
        { "unclosed IPv6 literal", "vless://id@[2001:db8::1:443" },
        { "blank host characters", "vless://id@h example:443" },
        { "vantrel list root", "vantrel://" + base64UrlOf("[1]") },
        { "vantrel without port", "vantrel://" + base64UrlOf(R"({"settings":{"endpoint":{"domain":"d.example"}}})") },
        { "vantrel hexadecimal port text",
            "vantrel://" + base64UrlOf(R"({"settings":{"endpoint":{"domain":"d.example","port":"0x1bb"}}})") },
        { "vantrel empty payload", "vantrel://#x" },
        { "vantrel bad base64", "vantrel://a" },
    };
    for (const auto& [label, line] : bad) {
        SCOPED_TRACE(label);
        EXPECT_TRUE(parseShareLinks(QString::fromStdString(line)).isEmpty());
    }
}

TEST(ShareLinks, VmessParserReportsWhy)
{
    auto messageOf = [](const std::string& line) {
        try {
            ServerNode::fromLinkVmess(line);
        } catch (const NodeFormatError& e) {
            return e.message();
        }
        return QStringLiteral("no error");
    };
    EXPECT_EQ(messageOf("vless://x"), QStringLiteral("Invalid link format"));
    EXPECT_EQ(messageOf("vmess://" + base64Of("\"text\"")), QStringLiteral("Invalid JSON format"));
    EXPECT_TRUE(messageOf("vmess://!!").startsWith(QStringLiteral("Failed to parse link: ")));
}

TEST(ShareLinks, VantrelFailuresPrintOneDiagnostic)
{
    QStringList printed;
    SecureLogger::setConsolePrintHook([&](const QString& t) { printed << t; });
    EXPECT_FALSE(ServerNode::fromLinkVantrel("vantrel://" + base64UrlOf("[1]")));
    EXPECT_FALSE(ServerNode::fromLinkVantrel("vantrel://" + base64UrlOf(R"({"settings":{"endpoint":{"ip":"1.2.3.4"}}})")));
    SecureLogger::setConsolePrintHook({});
    EXPECT_EQ(printed,
        (QStringList { QStringLiteral("[ServerNode] fromLinkVantrel: JSON root is List, expected Map"),
            QStringLiteral(
                "[ServerNode] fromLinkVantrel: missing endpoint.domain/ip or port (got domain=\"null\", ip=\"1.2.3.4\", port=0)") }));
}

TEST(ShareLinks, Base64BodyWithBreaksAndNoPaddingGivesTheSameNodes)
{
    std::string plain;
    for (const auto& c : linkCases())
        plain += c.line + "\r\n";
    std::string encoded = base64Of(plain);
    while (!encoded.empty() && encoded.back() == '=')
        encoded.pop_back();
    const auto fromPlain = parseShareLinks(QString::fromStdString(plain));
    ASSERT_EQ(fromPlain.size(), qsizetype(linkCases().size()));
    // Line breaks, and the Unicode spaces a copy from a web page or a document brings along.
    for (const char* separator : { "\n", "\xc2\xa0" /* no-break space */, "\xe3\x80\x80" /* ideographic space */ }) {
        std::string wrapped;
        for (size_t i = 0; i < encoded.size(); i += 20)
            wrapped += encoded.substr(i, 20) + separator;
        const auto fromBase64 = parseShareLinks(QString::fromUtf8(wrapped.c_str()));
        ASSERT_EQ(fromBase64.size(), fromPlain.size()) << "separated by " << separator;
        for (qsizetype i = 0; i < fromPlain.size(); ++i) {
            EXPECT_EQ(fromBase64[i].name(), fromPlain[i].name());
            EXPECT_EQ(compact(fromBase64[i].options()), compact(fromPlain[i].options()));
        }
    }
}

TEST(ShareLinks, BodiesThatAreNotLinks)
{
    EXPECT_TRUE(parseShareLinks(QString()).isEmpty());
    EXPECT_TRUE(parseShareLinks(QString::fromStdString(base64Of("just words"))).isEmpty());
    EXPECT_TRUE(parseShareLinks(QStringLiteral("%%%% not base64")).isEmpty());
    // Bad lines are skipped, the good one around them kept; lone CR separates lines too.
    const auto nodes = parseShareLinks(QStringLiteral("junk\rvless://id@a.example\r\nss://bad\n\n  trojan://pw@b.example  "));
    ASSERT_EQ(nodes.size(), 2);
    EXPECT_EQ(nodes[0].server(), QStringLiteral("a.example"));
    EXPECT_EQ(nodes[1].server(), QStringLiteral("b.example"));
}

TEST(ShareLinks, QueryAndFragmentDecoding)
{
    auto node = parseOne("vless://id@h.example?sni=%FF&fp=chrome&x=%zz#%FFname");
    ASSERT_TRUE(node);
    EXPECT_EQ(compact(node->options()), R"({"uuid":"id","server":"h.example","port":443,"fp":"chrome"})");
    EXPECT_EQ(node->name(), QStringLiteral("%FFname"));
    auto named = parseOne("trojan://pw@h.example#%E4%B8%AD+x");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name(), QString::fromUtf8("中+x"));
    const auto params = readQueryParameters("a=1&a=2&b&&c=x+y");
    EXPECT_EQ(compact(params), R"({"a":"2","b":"","c":"x y"})");
}

TEST(ShareLinks, OversizedFieldsAreCarriedWithoutTrouble)
{
    const std::string longName(200000, 'n');
    const std::string longPassword(100000, 'p');
    auto node = parseOne("trojan://" + longPassword + "@h.example#" + longName);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->name().size(), qsizetype(longName.size()));
    EXPECT_EQ(node->uuid()->size(), qsizetype(longPassword.size()));
}

TEST(ShareLinks, SharedReaders)
{
    EXPECT_EQ(joinHostList(nullptr), std::nullopt);
    const Json list = J(R"([" a ", "", 3])");
    EXPECT_EQ(joinHostList(&list), std::optional<std::string>("a,3"));
    const Json blank = J(R"("  ")");
    EXPECT_EQ(joinHostList(&blank), std::nullopt);
    EXPECT_EQ(parseIntOrZero(" 42 "), 42);
    EXPECT_EQ(parseIntOrZero("4x"), 0);
    EXPECT_EQ(parseIntOrZero("0x10"), 0);
    EXPECT_EQ(parseIntOrZero("-7"), -7);
    EXPECT_EQ(decodeUrlSafeBase64Text(base64UrlOf("a?b>c")), std::optional<std::string>("a?b>c"));
    EXPECT_EQ(decodeUrlSafeBase64Text("/w"), std::nullopt); // 0xFF is not UTF-8
    EXPECT_EQ(decodeUrlSafeBase64Text("abcde"), std::nullopt);
    EXPECT_EQ(jsonDecodeOrNull(std::string(" ")), std::nullopt);
    EXPECT_EQ(jsonDecodeOrNull(std::string("{x")), std::nullopt);
    EXPECT_EQ(compact(*jsonDecodeOrNull(std::string("[1]"))), "[1]");
}

} // namespace
