/*
 * Checks how server nodes become the outbound list of the core, and how a node is rewritten before
 * it is dialled. buildCoreOutbounds puts the main outbound first, then an optional lane or chain
 * entry, then the direct and block outbounds. The predicates decide which nodes may share a tunnel
 * or form a chain, and the builder refuses combinations that do not fit. The rewrite tests replace
 * the address a node connects to and check that its original host name survives in the options.
 * Most expectations are exact JSON text, so key order counts.
 */
#include "app/nodes/core_outbounds.h"
#include "app/nodes/node_errors.h"
#include "tests/nodes/node_test_util.h"

#include <gtest/gtest.h>

namespace {

// The uuid field serves as the id for vless and as the password for trojan and Shadowsocks. An
// absent network stays absent, which leaves the choice to the builder.
ServerNodeExtras fields(const char* uuid, std::optional<QString> network = std::nullopt)
{
    ServerNodeExtras e;
    e.uuid = QString::fromUtf8(uuid);
    e.network = std::move(network);
    return e;
}

// Every entry must have a string "t"; an outbound without a tag cannot be listed this way.
QStringList tagsOf(const Json& list)
{
    QStringList tags;
    for (const auto& entry : list)
        tags << QString::fromStdString(entry["t"].get<std::string>());
    return tags;
}

// The fallback text makes a missing error show up as a plain mismatch in the comparison. Other
// exception types are not caught and fail the test by themselves.
QString stateErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const NodeStateError& e) {
        return e.message();
    }
    return QStringLiteral("no state error");
}

// The order of the list is part of the result, since tests and callers take the main outbound from
// index 0.
TEST(CoreOutbounds, ListShapes)
{
    const auto vless = makeNode("vless", "{}", fields("id"));
    const auto trojan = makeNode("trojan", "{}", fields("pw"), "exit.example");
    // The node names no network and the text still says "tcp", so that is the default for vless.
    const Json alone = buildCoreOutbounds(vless);
    EXPECT_EQ(tagsOf(alone), (QStringList { QStringLiteral("p0"), QStringLiteral("d0"), QStringLiteral("x0") }));
    EXPECT_EQ(compact(alone),
        R"([{"c":"a2","s":{"vn":[{"a":"example.com","p":443,"us":[{"i":"id","en":"none"}]}]},"ss":{"n":"tcp","tc":{"hdr":{"tp":"none"}},"so":{"ki":30,"nd":true}},"t":"p0"},)"
        R"({"c":"b3","t":"d0","s":{"ds":"ui"}},{"c":"b4","t":"x0"}])");

    // The third argument is the lane node. It gets the tag p2 and stands directly after the main
    // outbound.
    EXPECT_EQ(tagsOf(buildCoreOutbounds(vless, std::nullopt, trojan)),
        (QStringList { QStringLiteral("p0"), QStringLiteral("p2"), QStringLiteral("d0"), QStringLiteral("x0") }));

    // The second argument is the exit of a chain. The exit takes over the tag p0, so routing rules
    // need no change, and the original node moves to chain-entry, through which the exit dials.
    const Json chained = buildCoreOutbounds(vless, trojan);
    EXPECT_EQ(
        tagsOf(chained), (QStringList { QStringLiteral("p0"), QStringLiteral("chain-entry"), QStringLiteral("d0"), QStringLiteral("x0") }));
    EXPECT_EQ(chained[0]["c"], "a3"); // traffic leaves through the exit
    EXPECT_EQ(compact(chained[0]["proxySettings"]), R"({"tag":"chain-entry"})");
    EXPECT_EQ(chained[1]["c"], "a2");
}

TEST(CoreOutbounds, StateErrors)
{
    const auto vless = makeNode("vless", "{}", fields("id"));
    QStringList recorded;
    // The main node is given in all three places, so exit and lane are both set. The callback must
    // receive the code although the call ends in an exception.
    EXPECT_EQ(stateErrorOf([&] { buildCoreOutbounds(vless, vless, vless, [&](const QString& c) { recorded << c; }); }),
        QStringLiteral("lane split cannot be combined with a chained exit outbound"));
    EXPECT_EQ(recorded, QStringList { QStringLiteral("builder_inputs_inconsistent") });
    // Both the full list and the probe config refuse the node with the same text. As a lane it
    // gets a text of its own, so the message tells which of the two nodes is at fault.
    const auto unsupported = makeNode("socks", "{}");
    EXPECT_EQ(stateErrorOf([&] { buildCoreOutbounds(unsupported); }), QStringLiteral("proxy node has no supported outbound configuration"));
    EXPECT_EQ(stateErrorOf([&] { toProxyConfig(unsupported); }), QStringLiteral("proxy node has no supported outbound configuration"));
    EXPECT_EQ(stateErrorOf([&] { buildCoreOutbounds(vless, std::nullopt, unsupported); }),
        QStringLiteral("public lane node has no supported outbound configuration"));
    // Three exits that fail for different reasons: a transport that is not plain TCP, an umbrine
    // node with a security other than reality, and a protocol that runs over UDP. The entry is a
    // plain vless node each time, so the exit alone causes the refusal.
    const auto kcp = makeNode("vless", "{}", fields("id", QStringLiteral("kcp")));
    const auto umbrineTls = makeNode("umbrine", R"({"security":"tls"})", fields("pw"));
    const auto hysteria = makeNode("hysteria2", R"({"password":"p"})", fields("pw"));
    for (const auto& exit : { kcp, umbrineTls, hysteria }) {
        EXPECT_EQ(stateErrorOf([&] { buildCoreOutbounds(vless, exit); }),
            QStringLiteral("chain proxy requires two chain-safe TCP outbound handlers"));
    }
}

TEST(CoreOutbounds, FinalisationDefaults)
{
    // A null expected text means that the outbound must have neither "ss" nor "ds"; otherwise the
    // whole text is compared.
    struct Case {
        const char* label;
        ServerNode node;
        const char* expected;
    };
    // The keep-alive case shows that a given interval of 9 replaces the default "ki" of 30. For
    // umbrine the interval 5 is dropped and no default is added, while the mark stays. In the last
    // case "  IPv6-Prefer " becomes PreferIPv6, so the option is trimmed and read without regard
    // to case.
    const std::vector<Case> cases = {
        { "shadowsocks gains ss", makeNode("shadowsocks", "{}", fields("pw")),
            R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"example.com","p":443,"pw":"pw","m":"aes-128-gcm","ut":true}]},"t":"p0","ss":{"so":{"ki":30,"nd":true}}})" },
        { "vantrel untouched",
            makeNode("vantrel", (R"({"ip-version":"ipv4","tls":{"_vantrel_public_key_hex":")" + std::string(64, 'a') + R"("}})").c_str(),
                fields("")),
            nullptr },
        { "keep-alive kept", makeNode("trojan", R"({"tcpKeepAliveInterval":9})", fields("pw")),
            R"({"c":"a3","s":{"sv":[{"a":"example.com","p":443,"pw":"pw"}]},"ss":{"n":"tcp","sc":"tls","ts":{"sn":"example.com"},"so":{"tcpKeepAliveInterval":9,"nd":true}},"t":"p0"})" },
        { "umbrine mark", makeNode("umbrine", R"({"security":"none","mark":3,"tcpKeepAliveInterval":5})", fields("pw")),
            R"({"c":"umbrine","s":{"address":"example.com","port":443,"password":"pw"},"ss":{"n":"tcp","sc":"none","so":{"mark":3,"nd":true}},"t":"p0"})" },
        { "domain strategy", makeNode("vless", R"({"ip-version":"  IPv6-Prefer "})", fields("id")),
            R"({"c":"a2","s":{"vn":[{"a":"example.com","p":443,"us":[{"i":"id","en":"none"}]}],"ds":"PreferIPv6"},"ss":{"n":"tcp","tc":{"hdr":{"tp":"none"}},"so":{"ki":30,"nd":true}},"t":"p0"})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string text = compact(buildCoreOutbounds(c.node)[0]);
        if (c.expected) {
            EXPECT_EQ(text, c.expected);
        } else {
            // The quotes are part of the search, so only the exact name is found and not the same
            // letters inside a longer word.
            EXPECT_EQ(text.find("\"ss\""), std::string::npos);
            EXPECT_EQ(text.find("\"ds\""), std::string::npos);
        }
    }
    // Both nodes carry an ip-version that would give a "ds" value for vless. These two protocols
    // must not receive one.
    for (const char* protocol : { "wireguard", "tuic" }) {
        const auto node = makeNode(protocol, R"({"ip-version":"ipv4","privateKey":"k","publicKey":"p"})", fields("x"));
        EXPECT_FALSE(buildCoreOutbounds(node)[0]["s"].contains("ds")) << protocol;
    }
}

// A probe needs no routing, so there is no tag, and the socket defaults in "ss" are missing as
// well. The option is spelled ipVersion here, which works like ip-version: "ipv4" becomes UseIPv4.
TEST(CoreOutbounds, ProbeConfigHasOnlyTheDomainStrategy)
{
    const auto node = makeNode("shadowsocks", R"({"ipVersion":"ipv4"})", fields("pw"));
    EXPECT_EQ(compact(toProxyConfig(node)),
        R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"example.com","p":443,"pw":"pw","m":"aes-128-gcm","ut":true}],"ds":"UseIPv4"}})");
}

TEST(CoreOutbounds, Predicates)
{
    const auto wgShared = makeNode("wireguard", R"({"shareTunnel":true})");
    const auto wgPlain = makeNode("wireguard", R"({})");
    // Both nodes must ask for sharing; one shareTunnel is not enough.
    EXPECT_TRUE(canShareTunnel(wgShared, wgShared));
    EXPECT_FALSE(canShareTunnel(wgShared, wgPlain));
    // An umbrine node with no security option counts as able to share a tunnel, but is not
    // chain-safe below. The two predicates treat the missing option differently, so one cannot
    // stand in for the other.
    const auto umbrineNone = makeNode("umbrine", "{}");
    const auto umbrineReality = makeNode("umbrine", R"({"security":"reality"})");
    const auto umbrineOff = makeNode("umbrine", R"({"security":"none"})");
    EXPECT_TRUE(canShareTunnel(umbrineNone, umbrineReality));
    EXPECT_FALSE(canShareTunnel(umbrineOff, umbrineReality));
    EXPECT_FALSE(canShareTunnel(makeNode("vless", "{}"), makeNode("vless", "{}")));

    EXPECT_TRUE(isChainSafeTcpNode(makeNode("shadowsocks", "{}")));
    EXPECT_TRUE(isChainSafeTcpNode(umbrineReality));
    EXPECT_FALSE(isChainSafeTcpNode(umbrineNone));
    // The network name is trimmed and compared without regard to case, so " UDP " is recognised
    // and rules the node out.
    EXPECT_FALSE(isChainSafeTcpNode(makeNode("vless", "{}", fields("i", QStringLiteral(" UDP ")))));
    EXPECT_FALSE(isChainSafeTcpNode(makeNode("tuic", "{}")));

    // The node's options are looked at before its security field. Upper case is accepted, the
    // field counts when the options say nothing, and an option of "tls" beats a field that says
    // "reality".
    EXPECT_TRUE(isRealityNode(makeNode("vless", R"({"security":"REALITY"})")));
    ServerNodeExtras security;
    security.security = QStringLiteral("reality");
    EXPECT_TRUE(isRealityNode(makeNode("vless", "{}", security)));
    EXPECT_FALSE(isRealityNode(makeNode("vless", R"({"security":"tls"})", security)));
}

TEST(NodeRewrites, EntryPoolEndpoint)
{
    ServerNodeExtras extras = fields("pw", QStringLiteral("ws"));
    extras.probe.latencyMs = 80;
    extras.probe.coldMs = 50;
    const auto node = makeNode("trojan", R"({"sni":""})", extras, "origin.example", 8443);
    // Port 0 means that the node keeps its own port, here 8443.
    const ServerNode member = node.withEntryPoolEndpoint(QStringLiteral("10.0.0.9"), 0);
    EXPECT_EQ(member.server(), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(member.port(), 8443);
    // The address changes to the pool member, but sni and host hold the origin name, so the server
    // is still asked for the right site. The origin is stored as well, for later rewrites.
    EXPECT_EQ(compact(member.options()),
        R"({"sni":"origin.example","host":"origin.example","server":"10.0.0.9","entry_pool_origin_port":8443,"entry_pool_origin_host":"origin.example"})");
    // The latency carries over to the rewritten node, while the cold measurement is dropped and
    // must be taken again for the new address.
    EXPECT_EQ(member.probe().latencyMs, 80);
    EXPECT_EQ(member.probe().coldMs, std::nullopt);
    // A second rewrite keeps the first origin.
    const ServerNode again = member.withEntryPoolEndpoint(QStringLiteral("10.0.0.10"), 9000);
    // The second rewrite starts from a node whose server is already 10.0.0.9. Taking the origin
    // from there would lose the real host name.
    EXPECT_EQ(again.options()["entry_pool_origin_host"], "origin.example");
    EXPECT_EQ(again.port(), 9000);

    // This protocol keeps its address in a nested endpoint, which must be rewritten too. The
    // stored port 1 gives way to the node's 443, and no domain is added because the server is an
    // IP address.
    const auto vantrel = makeNode("vantrel", R"({"endpoint":{"port":1}})", {}, "192.0.2.1", 443);
    EXPECT_EQ(
        compact(vantrel.withEntryPoolEndpoint(QStringLiteral("10.0.0.9"), 0).options()["endpoint"]), R"({"port":443,"ip":"10.0.0.9"})");
    // The blank domain is filled with the server name before the IP is added, so the name is not
    // lost. The port passed in, 7, wins over the node's 443.
    const auto named = makeNode("vantrel", R"({"endpoint":{"domain":" "}})", {}, "v.example", 443);
    EXPECT_EQ(compact(named.withEntryPoolEndpoint(QStringLiteral("10.0.0.9"), 7).options()["endpoint"]),
        R"({"domain":"v.example","ip":"10.0.0.9","port":7})");
}

TEST(NodeRewrites, ResolvedDialAddress)
{
    ServerNodeExtras extras = fields("id", QStringLiteral("ws"));
    extras.probe.latencyMs = 33;
    // The spaces around the host are deliberate: the name must be stored trimmed in sni, host and
    // originalServer.
    const auto node = makeNode("vless", "{}", extras, " host.example ", 443);
    const ServerNode dialled = nodeWithResolvedDialAddress(node, QStringLiteral("192.0.2.7"), { QStringLiteral("192.0.2.7") });
    EXPECT_EQ(dialled.server(), QStringLiteral("192.0.2.7"));
    EXPECT_EQ(dialled.probe().latencyMs, 33);
    // The whole list of resolved addresses is kept in the options beside the one that is dialled.
    EXPECT_EQ(compact(dialled.options()),
        R"({"sni":"host.example","host":"host.example","originalServer":"host.example","_desktop_tun_resolved_bypass_ips":["192.0.2.7"]})");
    EXPECT_EQ(nodeWithResolvedDialAddress(node, QStringLiteral("2001:db8::1"), { QStringLiteral("2001:db8::1") }).server(),
        QStringLiteral("2001:db8::1"));

    // A leading zero, a host name and upper-case hex digits: each is refused because the text must
    // already be in canonical form. The error carries the argument name and the value exactly as
    // given.
    for (const QString& bad : { QStringLiteral("192.0.2.07"), QStringLiteral("host.example"), QStringLiteral("2001:DB8::1") }) {
        SCOPED_TRACE(bad.toStdString());
        try {
            nodeWithResolvedDialAddress(node, bad, { bad });
            ADD_FAILURE() << "accepted";
        } catch (const NodeArgumentError& e) {
            EXPECT_EQ(e.name(), QStringLiteral("resolvedAddress"));
            EXPECT_EQ(e.message(), QStringLiteral("desktop TUN dial address must be a canonical resolved IP"));
            EXPECT_EQ(e.value(), bad);
        }
    }
    // The dial address must be one of the resolved addresses; a valid IP outside the list is
    // refused.
    EXPECT_THROW(nodeWithResolvedDialAddress(node, QStringLiteral("192.0.2.7"), { QStringLiteral("192.0.2.8") }), NodeArgumentError);
    // With a blank server there is no host name to preserve, so the rewrite is refused even though
    // the address is valid.
    EXPECT_THROW(
        nodeWithResolvedDialAddress(makeNode("vless", "{}", {}, " "), QStringLiteral("192.0.2.7"), { QStringLiteral("192.0.2.7") }),
        NodeArgumentError);
}

TEST(CoreOutbounds, MainOutboundText)
{
    const auto node = makeNode("shadowsocks", "{}", fields("pw"), "h.example", 8388);
    // The same text as the first entry of the full list, with its tag and socket defaults.
    EXPECT_EQ(mainOutboundText(node),
        QStringLiteral(
            R"({"c":"a4","s":{"m":"aes-128-gcm","sv":[{"a":"h.example","p":8388,"pw":"pw","m":"aes-128-gcm","ut":true}]},"t":"p0","ss":{"so":{"ki":30,"nd":true}}})"));
    // The optional address replaces the server in the text without a rewrite of the node.
    EXPECT_TRUE(mainOutboundText(node, QStringLiteral("192.0.2.1")).contains(QStringLiteral(R"("a":"192.0.2.1")")));
    // Neither the display name nor an option the builder does not use changes the text, so two
    // nodes that connect in the same way compare equal.
    EXPECT_EQ(mainOutboundText(node), mainOutboundText(makeNode("shadowsocks", R"({"x":1})", fields("pw"), "h.example", 8388, "renamed")));
}

} // namespace
