/*
 * Runs ServerNode::toOutboundJson over tables of nodes and checks either the exact JSON text or
 * the exception thrown. makeNode and withFields turn short literals into nodes, and the table
 * loops label rows through SCOPED_TRACE, since rows share the same assertion lines. The last test
 * calls the readers directly with awkward values, some of which the golden rows also pass through
 * whole nodes. The tests share only constants, so their order doesn't matter.
 */
#include "app/nodes/node_errors.h"
#include "app/nodes/outbound_builders.h"
#include "app/nodes/outbound_readers.h"
#include "tests/nodes/node_test_util.h"

#include <gtest/gtest.h>

namespace {

// A field left as nullopt stays unset, which differs from one set to an empty string: the vantrel
// golden row passes QString() to get a uuid that is present but empty. In the shadowsocks, trojan,
// anytls and umbrine rows the uuid ends up as the password.
ServerNodeExtras withFields(std::optional<QString> uuid, std::optional<QString> network = std::nullopt,
    std::optional<QString> security = std::nullopt, std::optional<QString> alterId = std::nullopt)
{
    ServerNodeExtras e;
    e.uuid = std::move(uuid);
    e.network = std::move(network);
    e.security = std::move(security);
    e.alterId = std::move(alterId);
    return e;
}

// Parentheses matter: braces would pick the initializer-list constructor and give two characters
// instead of 64. The vantrel row feeds in this key and expects the lower-case one back.
const std::string kUpperHexKey(64, 'A');
const std::string kLowerHexKey(64, 'a');

struct GoldenCase {
    const char* label;
    ServerNode node;
    // Null when the text can't be a plain literal. A pointer from c_str() of a joined string would
    // dangle once the row is built, so the loop assembles that text itself.
    const char* expected;
};

// The rows pin down how loosely typed options are read, which differs by protocol. For vmess the
// text "tls" turns TLS on but true does not, while vless accepts true. Trojan and anytls write tls
// even for security none, whereas umbrine keeps none. Numbers may come as text: mark "7" becomes
// 7, and alterId "abc" falls back to 0. For tuic a missing alpn gives h3, but "," gives an empty
// list.
std::vector<GoldenCase> goldenCases()
{
    ServerNodeExtras ssExtras = withFields(QStringLiteral("secret"));
    ssExtras.twCaps = J(R"(["cap1"])");
    // The braced list copies its elements into the vector, so ServerNode must stay copyable. Some
    // rows set rival sources to fix which one wins: secretKey beats privateKey for wireguard, and
    // an empty templateId gives way to the T9 inside umbrine. Wireguard also brackets a bare IPv6
    // server, leaves existing brackets alone, drops keepAlive 0 and keeps 25.
    return {
        { "vmess ws tls",
            makeNode("vmess",
                R"({"path":"/ray","host":"cdn.example","tls":"tls","sni":"v.example","alpn":"h2, ,http/1.1","fp":"chrome","mark":"7"})",
                withFields(QStringLiteral("u-1"), QStringLiteral("ws"), std::nullopt, QStringLiteral("abc")), "v.example", 8443),
            R"({"c":"a1","s":{"vn":[{"a":"v.example","p":8443,"us":[{"i":"u-1","ai":0,"sc":"auto"}]}]},"ss":{"n":"ws","ws":{"pa":"/ray","host":"cdn.example"},"sc":"tls","ts":{"sn":"v.example","al":["h2","http/1.1"],"fp":"chrome"},"so":{"mark":7}}})" },
        { "vmess tcp, tls flag true is not tls",
            makeNode("vmess", R"({"tls":true,"host":[]})",
                withFields(std::nullopt, std::nullopt, QStringLiteral("aes-128-gcm"), QStringLiteral("2"))),
            R"({"c":"a1","s":{"vn":[{"a":"example.com","p":443,"us":[{"i":"","ai":2,"sc":"aes-128-gcm"}]}]},"ss":{"n":"tcp"}})" },
        { "vless reality with http header",
            makeNode("vless",
                R"({"security":"reality","pbk":"PK","sid":"ab","host":"a.example,b.example","alpn":"h2,,h3","fp":"chrome","flow":"xtls-rprx-vision","headerType":"http","path":"/p1, /p2","allowInsecure":"true"})",
                withFields(QStringLiteral("id-1"), QStringLiteral("tcp"))),
            R"({"c":"a2","s":{"vn":[{"a":"example.com","p":443,"us":[{"i":"id-1","en":"none","fl":"xtls-rprx-vision"}]}]},"ss":{"n":"tcp","tc":{"hdr":{"tp":"http","rq":{"hd":{"h":["a.example","b.example"]},"pa":["/p1","/p2"]}}},"sc":"reality","rs":{"sn":"a.example,b.example","fp":"chrome","pk":"PK","si":"ab","ais":false,"sh":false,"al":["h2","h3"]}}})" },
        { "vless http header without host or path",
            makeNode("vless", R"({"headerType":"http","encryption":"aes"})", withFields(QStringLiteral("i"))),
            R"({"c":"a2","s":{"vn":[{"a":"example.com","p":443,"us":[{"i":"i","en":"aes"}]}]},"ss":{"n":"tcp","tc":{"hdr":{"tp":"http","rq":{}}}}})" },
        { "vless grpc tls never sends allow-insecure",
            makeNode("vless", R"({"tls":true,"allowInsecure":true,"sni":"s.example","serviceName":"svc","multiMode":"true"})",
                withFields(QStringLiteral("i"), QStringLiteral("grpc"))),
            R"({"c":"a2","s":{"vn":[{"a":"example.com","p":443,"us":[{"i":"i","en":"none"}]}]},"ss":{"n":"grpc","gr":{"svn":"svc","mm":false},"sc":"tls","ts":{"sn":"s.example"}}})" },
        { "vless xhttp",
            makeNode("vless", R"({"security":"tls","path":"","host":"x.example","mode":"auto","headers":{"A":"1"}})",
                withFields(QStringLiteral("i"), QStringLiteral("splithttp"))),
            R"({"c":"a2","s":{"vn":[{"a":"example.com","p":443,"us":[{"i":"i","en":"none"}]}]},"ss":{"n":"splithttp","xhttpSettings":{"path":"/","host":"x.example","headers":{"A":"1"},"mode":"auto"},"sc":"tls"}})" },
        { "trojan security none, first host",
            makeNode("trojan",
                R"({"security":"none","sni":"","host":" h1.example , h2.example","skip-cert-verify":true,"handshakeRace":"abc","realitySettings":{"hr":3}})",
                withFields(QStringLiteral("pw"))),
            R"({"c":"a3","s":{"sv":[{"a":"example.com","p":443,"pw":"pw"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"h1.example","ais":true,"handshakeRace":3}}})" },
        { "trojan reality h2",
            makeNode("trojan", R"({"security":"reality","pbk":"K","spx":"/s","alpn":"h2","host":"a.example,b.example","path":"/h"})",
                withFields(QStringLiteral("pw"), QStringLiteral("h2"))),
            R"({"c":"a3","s":{"sv":[{"a":"example.com","p":443,"pw":"pw"}]},"ss":{"n":"h2","sc":"reality","ht":{"pa":"/h","host":["a.example","b.example"]},"rs":{"sn":"a.example","pk":"K","sx":"/s","ais":false,"sh":false,"al":["h2"]}}})" },
        { "trojan tcp header", makeNode("trojan", R"({"headerType":"http"})", withFields(QStringLiteral("pw"))),
            R"({"c":"a3","s":{"sv":[{"a":"example.com","p":443,"pw":"pw"}]},"ss":{"n":"tcp","sc":"tls","tc":{"hdr":{"tp":"http"}},"ts":{"sn":"example.com"}}})" },
        { "shadowsocks default cipher and caps", makeNode("shadowsocks", R"({})", ssExtras),
            R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"example.com","p":443,"pw":"secret","m":"aes-128-gcm","ut":true}]},"twCaps":["cap1"]})" },
        { "hysteria2",
            makeNode("hysteria2", R"({"password":"pw","sni":"h.example","up":100,"down":""})",
                withFields(QStringLiteral("u"), QStringLiteral("udp"))),
            R"({"c":"a5","s":{"v":2,"a":"example.com","p":443,"pw":"pw"},"ss":{"n":"hysteria","sc":"tls","hy":{"v":2,"au":"pw","cg":"bbr","up":"100"},"ts":{"sn":"h.example"}}})" },
        { "hysteria2 from uuid, insecure",
            makeNode("hysteria2", R"({"congestion":"cubic","insecure":true,"allowInsecure":true})", withFields(QStringLiteral("u"))),
            R"({"c":"a5","s":{"v":2,"a":"example.com","p":443,"pw":"u"},"ss":{"n":"hysteria","sc":"tls","hy":{"v":2,"au":"u","cg":"cubic"},"ts":{"ais":true}}})" },
        { "wireguard ipv6",
            makeNode("wireguard",
                R"({"privateKey":"PRIV","publicKey":"PUB","keepAlive":0,"allowedIPs":"0.0.0.0/0, ::/0","reserved":[1,2,3],"shareTunnel":true})",
                {}, "2001:db8::1", 51820),
            R"({"c":"a6","s":{"sk":"PRIV","a":["10.0.0.1/32"],"pr":[{"ep":"[2001:db8::1]:51820","pk":"PUB","aip":["0.0.0.0/0","::/0"]}],"mt":1420,"shareTunnel":true,"rv":[1,2,3]}})" },
        { "wireguard bracketed ipv6 stays as given",
            makeNode("wireguard", R"({"privateKey":"PRIV","publicKey":"PUB"})", {}, "[2001:db8::2]", 51820),
            R"({"c":"a6","s":{"sk":"PRIV","a":["10.0.0.1/32"],"pr":[{"ep":"[2001:db8::2]:51820","pk":"PUB"}],"mt":1420}})" },
        { "wireguard address list, keepalive",
            makeNode("wireguard",
                R"({"secretKey":"S","privateKey":"P","publicKey":"PUB","address":["10.0.0.2/32",5],"keepAlive":25,"mtu":1280,"reserved":"x","shareTunnel":"true"})"),
            R"({"c":"a6","s":{"sk":"S","a":["10.0.0.2/32","5"],"pr":[{"ep":"example.com:443","pk":"PUB","ka":25}],"mt":1280}})" },
        { "tuic empty alpn list", makeNode("tuic", R"({"uuid":"U","password":"P","alpn":","})", withFields(QStringLiteral("x"))),
            R"({"c":"a7","s":{"sv":[{"a":"example.com","p":443,"ui":"U","pw":"P","cc":"cubic","ur":"native"}]},"ss":{"sc":"tls","ts":{"sn":"example.com","al":[]}}})" },
        { "tuic defaults", makeNode("tuic", R"({"skip-cert-verify":true,"hr":4,"tcpNoDelay":"on"})", withFields(QStringLiteral("x"))),
            R"({"c":"a7","s":{"sv":[{"a":"example.com","p":443,"ui":"x","pw":"","cc":"cubic","ur":"native"}]},"ss":{"sc":"tls","ts":{"sn":"example.com","al":["h3"],"ais":true,"handshakeRace":4},"so":{"tcpNoDelay":true}}})" },
        { "anytls security none is tls",
            makeNode("anytls", R"({"security":"none","sni":"a.example","fp":"firefox"})", withFields(QStringLiteral("pw"))),
            R"({"c":"anytls","s":{"sv":[{"a":"example.com","p":443,"pw":"pw"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"a.example","fp":"firefox"}}})" },
        { "anytls reality",
            makeNode("anytls", R"({"security":"reality","pbk":"K","sid":"01","sni":"","fp":"chrome","alpn":["h2"," "]})",
                withFields(QStringLiteral("pw"), QStringLiteral("tcp"))),
            R"({"c":"anytls","s":{"sv":[{"a":"example.com","p":443,"pw":"pw"}]},"ss":{"n":"tcp","sc":"reality","rs":{"fp":"chrome","pk":"K","si":"01","ais":false,"sh":false,"al":["h2"]}}})" },
        { "umbrine tls with profile",
            makeNode("umbrine",
                R"({"sni":"u.example","tcpFastOpen":true,"mark":5,"templateId":"","umbrine":{"templateId":"T9","extra":1},"coverTraffic":"low","cover-traffic":"x"})",
                withFields(QStringLiteral("pw"))),
            R"({"c":"umbrine","s":{"address":"example.com","port":443,"password":"pw","serverName":"u.example","templateId":"T9"},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"u.example"},"so":{"mark":5},"umbrine":{"templateId":"T9","extra":1,"coverTraffic":"low"}}})" },
        { "umbrine none",
            makeNode("umbrine",
                R"({"security":"none","ticket":"tk","h2ProfileSpec":"x","h2_profile_spec":{"a":1},"streamSettings":{"umbrine":{"cover_traffic":"sub"}},"cover-traffic":"own"})",
                withFields(QStringLiteral("pw"))),
            R"({"c":"umbrine","s":{"address":"example.com","port":443,"password":"pw","ticket":"tk"},"ss":{"n":"tcp","sc":"none","umbrine":{"cover_traffic":"sub","coverTraffic":"own"}}})" },
        { "umbrine reality with fragment fallback",
            makeNode("umbrine",
                R"({"security":"reality","pbk":"K","sni":"r.example","alpn":"h2","sockopt":{"fragment":{"packets":"1-3"}}})",
                withFields(QStringLiteral("pw"))),
            R"({"c":"umbrine","s":{"address":"example.com","port":443,"password":"pw","serverName":"r.example"},"ss":{"n":"tcp","sc":"reality","rs":{"sn":"r.example","pk":"K","ais":false,"sh":false,"al":["h2"]},"umbrine":{"fragment":{"packets":"1-3"}}}})" },
        { "vantrel",
            makeNode("vantrel",
                (R"({"tls":{"_vantrel_public_key_hex":")" + kUpperHexKey
                    + R"(","shortId":"ABCDEF","sni":"v.example","h2InitialWindowSize":null,"poolSize":"4"},"vantrel":{"transport_pref":[],"tokenVersion":"2","0rtt_enabled":"yes","master_key_hex":"mk"},"endpoint":{"ip":"1.2.3.4","port":"443"}})")
                    .c_str(),
                withFields(QString()), "1.2.3.4", 8443),
            nullptr },
    };
}

// Compares serialized text and not Json values, so a key that moves fails the test even if the
// content is the same. The expected order isn't alphabetical: pa comes before host.
TEST(OutboundBuilders, GoldenDescriptionsKeepTheirKeyOrder)
{
    for (const auto& c : goldenCases()) {
        SCOPED_TRACE(c.label);
        const std::string text = compact(c.node.toOutboundJson());
        // A null expected must not reach EXPECT_EQ, which would read it as a C string.
        if (c.expected) {
            EXPECT_EQ(text, c.expected);
            continue;
        }
        // Only the vantrel row gets here; another row with a null expected would be held to this
        // same text. The hex input comes out in lower case, poolSize "4" and tokenVersion "2"
        // become numbers, the empty transport_pref turns into udp then tcp, and the null window
        // size is kept. Port 8443 comes from the node, not from endpoint.
        EXPECT_EQ(text,
            R"({"c":"vantrel","s":{"endpoint":{"ip":"1.2.3.4","port":8443},"tls":{"sni":"v.example","publicKey":")" + kLowerHexKey
                + R"(","shortId":"abcdef","poolSize":4,"h2InitialWindowSize":null},"vantrel":{"transport_pref":["udp","tcp"],"token_version":2,"master_key_hex":"mk"}}})");
    }
}

// Protocol names match case-sensitively, so VLESS is as unknown as socks. The result is empty
// instead of an exception, and adding twCaps to it would make empty() false.
TEST(OutboundBuilders, UnknownProtocolGivesAnEmptyDescriptionWithoutCaps)
{
    ServerNodeExtras extras;
    extras.twCaps = J(R"(["cap"])");
    // makeNode takes extras by value and moves from its own copy, so the second call still sees
    // the caps.
    EXPECT_TRUE(makeNode("VLESS", "{}", extras).toOutboundJson().empty());
    EXPECT_TRUE(makeNode("socks", "{}", extras).toOutboundJson().empty());
}

struct FailureCase {
    const char* label;
    ServerNode node;
    bool typeError;
    QString message; // empty: only the kind is checked
};

// Some rows fix the order of checks. The wireguard row without a secret must fail on that,
// although mtu "1280" alone is a type error. An empty hysteria2 password ends the search, so
// neither auth "a" nor uuid "u" is used. Strictness varies too: an alpn list is a type error for
// tuic and vless reality, though the anytls reality golden row accepts one.
TEST(OutboundBuilders, FailuresCarryTheirMessages)
{
    // The 31 bytes encode to 42 characters that aren't hex text, so the key is decoded, and the
    // message counts the result in hex digits: 62.
    const std::string key31 = base64UrlOf(std::string(31, '\x07'));
    // The shortId limit is counted in hex digits after decoding. Text of 20 hex digits is longer
    // than 16, so it is read as base64url: 20 characters give 15 bytes, or 30 digits, the number
    // in the message. With 17 characters one is left over after four groups of four, which base64
    // can't have, so decoding itself fails. Vantrel reports wrong types with a message, not as a
    // type error.
    const std::vector<FailureCase> cases = {
        { "vless reality without pbk", makeNode("vless", R"({"security":"reality","pbk":" "})", {}, "h", 1, "N1"), false,
            QStringLiteral("reality outbound: pbk missing for vless node \"N1\" - REALITY requires a non-empty public key") },
        { "trojan reality without pbk", makeNode("trojan", R"({"security":"reality"})"), false,
            QStringLiteral("reality outbound: pbk missing for trojan node \"n1\" - REALITY requires a non-empty public key") },
        { "umbrine reality without pbk", makeNode("umbrine", R"({"security":"reality","pbk":5})"), false,
            QStringLiteral("reality outbound: pbk missing for umbrine node \"n1\" - REALITY requires a non-empty public key") },
        { "hysteria2 empty password beats auth", makeNode("hysteria2", R"({"password":"","auth":"a"})", withFields(QStringLiteral("u"))),
            false, QStringLiteral("hysteria2 outbound: auth missing for node \"n1\" - no password/auth/uuid source resolved") },
        { "wireguard secret checked before mtu", makeNode("wireguard", R"({"publicKey":"P","mtu":"1280"})"), false,
            QStringLiteral("wireguard outbound: secretKey missing for node \"n1\" - no secretKey/privateKey/uuid source resolved") },
        { "wireguard public key", makeNode("wireguard", R"({"privateKey":"K","publicKey":null})"), false,
            QStringLiteral("wireguard outbound: publicKey missing for node \"n1\"") },
        { "wireguard mtu as text", makeNode("wireguard", R"({"privateKey":"K","publicKey":"P","mtu":"1280"})"), true, {} },
        { "vless security as number", makeNode("vless", R"({"security":5})"), true, {} },
        { "vless reality alpn list", makeNode("vless", R"({"security":"reality","pbk":"K","alpn":["h2"]})"), true, {} },
        { "tuic alpn list", makeNode("tuic", R"({"alpn":["h3"]})"), true, {} },
        { "vantrel without key", makeNode("vantrel", R"({"tls":{}})"), false,
            QString::fromUtf8("vantrel outbound: tls.publicKey missing \u2014 middleware must emit either publicKey (base64url) or "
                              "_vantrel_public_key_hex (64 lowercase hex)") },
        { "vantrel 31-byte key", makeNode("vantrel", (R"({"tls":{"publicKey":")" + key31 + R"("}})").c_str()), false,
            QStringLiteral("vantrel outbound: tls.publicKey must be 64 hex chars, got 62") },
        { "vantrel non-hex key", makeNode("vantrel", (R"({"tls":{"_vantrel_public_key_hex":")" + std::string(64, 'g') + R"("}})").c_str()),
            false, QStringLiteral("vantrel outbound: tls.publicKey must be lowercase hex (0-9, a-f)") },
        { "vantrel short id of 20 hex",
            makeNode(
                "vantrel", (R"({"tls":{"_vantrel_public_key_hex":")" + kLowerHexKey + R"(","shortId":"0123456789abcdef0123"}})").c_str()),
            false, QString::fromUtf8("vantrel outbound: tls.shortId must be \u2264 16 hex chars, got 30") },
        { "vantrel short id of 17 hex",
            makeNode("vantrel", (R"({"tls":{"_vantrel_public_key_hex":")" + kLowerHexKey + R"(","shortId":"0123456789abcdef0"}})").c_str()),
            false, QStringLiteral("vantrel outbound: tls.publicKey base64url decode failed: invalid base64 data") },
        { "vantrel short id number",
            makeNode("vantrel", (R"({"tls":{"_vantrel_public_key_hex":")" + kLowerHexKey + R"(","shortId":12}})").c_str()), false,
            QStringLiteral("vantrel outbound: tls.shortId must be a string, got int") },
        { "vantrel transport_pref text",
            makeNode(
                "vantrel", (R"({"tls":{"_vantrel_public_key_hex":")" + kLowerHexKey + R"("},"vantrel":{"transport_pref":"tcp"}})").c_str()),
            false, QStringLiteral("vantrel outbound: transport_pref must be a JSON array, got String") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.node.toOutboundJson();
            ADD_FAILURE() << "no failure";
        } catch (const NodeTypeError&) {
            // The message isn't compared here, which is why type-error rows leave it empty.
            EXPECT_TRUE(c.typeError);
        } catch (const NodeFormatError& e) {
            // Fails when a row expected a type error instead. An exception of another type isn't
            // caught in the loop, so the rows after it don't run.
            EXPECT_FALSE(c.typeError);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(OutboundBuilders, VantrelKeysFromBase64Url)
{
    const std::string key32 = base64UrlOf(std::string(32, '\x01'));
    // Ten groups of three bytes give 40 characters and the two bytes left give 3. Padding would
    // make it 44 and stop the test here.
    ASSERT_EQ(key32.size(), 43u);
    // The joined string is a temporary, but it lives until this statement ends, and makeNode
    // parses it before returning.
    const auto node = makeNode("vantrel", (R"({"tls":{"publicKey":")" + key32 + R"(","shortId":"q83v"}})").c_str(), {}, "d.example", 443);
    const Json description = node.toOutboundJson();
    std::string expectedKey;
    for (int i = 0; i < 32; ++i)
        expectedKey += "01";
    EXPECT_EQ(description["s"]["tls"]["publicKey"], expectedKey);
    // "q83v" is no hex text, so it is read as base64url: ab cd ef.
    EXPECT_EQ(description["s"]["tls"]["shortId"], "abcdef");
    EXPECT_EQ(compact(description["s"]["endpoint"]), R"({"domain":"d.example","port":443})");
}

// Unreadable input gives no value instead of an exception, so a reader can go on to another
// source: handshakeRace "abc" is passed over for the 3 in realitySettings.hr.
TEST(OutboundReaders, LenientValues)
{
    const Json race = J(R"({"handshakeRace":"abc","realitySettings":{"hr":3}})");
    EXPECT_EQ(readHandshakeRace(race), std::optional<std::int64_t>(3));
    const Json alpn = J(R"(" h2 , ,")");
    // Splitting at commas gives three pieces; trimming and dropping blanks leaves one. The
    // dereference needs a result that holds a value.
    EXPECT_EQ(compact(*readTextList(&alpn)), R"(["h2"])");
    const Json comma = J(R"(",")");
    // With no entry left there is no value at all, yet the tuic golden row writes an empty al list
    // for the same text.
    EXPECT_FALSE(readTextList(&comma));
    const Json upperTrue = J(R"("TRUE")"), spaced = J(R"(" true")"), off = J(R"("off")");
    // Case is ignored but spaces aren't trimmed, so a leading space makes the next text
    // unreadable.
    EXPECT_EQ(readLenientBool(&upperTrue), std::optional<bool>(true));
    EXPECT_EQ(readLenientBool(&spaced), std::nullopt);
    EXPECT_EQ(readLenientBool(&off), std::optional<bool>(false));
    const Json real = J("-3.9"), text = J(R"("12")"), junk = J(R"("1x")");
    // The fraction is cut toward zero; rounding down would give -4.
    EXPECT_EQ(readLenientInt(&real), std::optional<std::int64_t>(-3));
    EXPECT_EQ(readLenientInt(&text), std::optional<std::int64_t>(12));
    EXPECT_EQ(readLenientInt(&junk), std::nullopt);
    // The nested sockopt wins over the top level, so mark is 7 and not 9. The flat fragmentPackets
    // key is folded into a fragment object.
    EXPECT_EQ(compact(readSocketOptions(J(R"({"sockopt":{"mark":"7"},"mark":9,"fragmentPackets":"tlshello"})"))),
        R"({"mark":7,"fragment":{"packets":"tlshello"}})");
    // Values from ss.so and the top level are merged, and snake-case names come out in camel case.
    // Output order doesn't follow the input: interface precedes bindAddr.
    EXPECT_EQ(compact(readSocketOptions(J(R"({"ss":{"so":{"tcp_keep_alive_interval":15,"bind_addr":"10.0.0.1"}},"interface":"eth0"})"))),
        R"({"tcpKeepAliveInterval":15,"interface":"eth0","bindAddr":"10.0.0.1"})");
}

} // namespace
