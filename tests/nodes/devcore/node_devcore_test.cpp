// Descriptions built from share links, and the whole configuration document built for a
// connect, must be right enough for a real engine: the core carries bytes through servers
// nobody here wrote, only when the description is right.

#include "app/nodes/config/proxy_config.h"
#include "app/nodes/core_outbounds.h"
#include "app/nodes/latency/latency_probe.h"
#include "app/nodes/latency/latency_test.h"
#include "app/nodes/share_links.h"

#include "core_test_fixture.h"
#include "loopback.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <filesystem>
#include <fstream>

#include <sys/socket.h>
#include <unistd.h>

using nlohmann::json;
using namespace loopback;

namespace {

// Used as a polled condition: a server counts as up once a TCP connect to its port succeeds. The
// probe connection is closed at once, so the server sees one client that sends nothing for each
// successful poll.
bool accepting(uint16_t port)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// One node from one link, through the client's own parser.
ServerNode nodeFrom(const QString& link)
{
    const QList<ServerNode> nodes = parseShareLinks(link);
    // Throws because the ASSERT macros need a function that returns void, and this one returns the
    // node. The check also keeps first() from running on an empty list.
    if (nodes.size() != 1)
        throw std::runtime_error("the link did not give exactly one node: " + link.toStdString());
    return nodes.first();
}

// The core configuration with the client's outbound list in place of the test's own.
json configWithClientOutbounds(const ServerNode& node, uint16_t socksPort)
{
    // The fixture's own outbound only fills the slot until the next line replaces the whole list.
    // Callers pass 0 as the SOCKS port and ask core.listenerPort("b1") for the real one after the
    // core has begun.
    json doc = config({ { "b1", "b1", socksPort } }, directOutbound());
    doc["O"] = json::parse(compactJsonStd(buildCoreOutbounds(node)));
    return doc;
}

// Sends a known pattern through the SOCKS listener to the echo server and compares what comes
// back. A failed ASSERT here ends this helper only; the calling test goes on to its next line.
void expectRoundTrip(uint16_t socksPort, const EchoServer& echo)
{
    const int fd = socksConnect(socksPort, "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    // 65539 bytes, three more than 64 KiB, so the payload does not end on a round block boundary.
    // Since 131 is odd, the pattern runs through all 256 byte values before it repeats: 0, 131, 6,
    // 137 and so on.
    std::string payload(64 * 1024 + 3, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 131) & 0xFF);
    // Sending and reading must overlap. The echo comes back while the payload is still going out,
    // and one thread that sent everything first could block once the buffers in both directions
    // were full.
    std::thread writer([&] { sendAll(fd, payload); });
    const std::string back = readN(fd, payload.size());
    // The descriptor may be closed only after the writer has ended, or the thread could write to a
    // closed or reused number.
    writer.join();
    ::close(fd);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not 64 KiB of binary
    // data.
    EXPECT_TRUE(back == payload) << "bytes changed or did not arrive (" << back.size() << " of " << payload.size() << ")";
}

// A name of its own for the link tests; core, echo and dir are used as the shared fixture supplies
// them.
class NodeThroughCore : public CoreTestFixture { };

// Runs one full cycle for each cipher: own port, own server, own password and a fresh start and
// stop of the core, so that a failure belongs to the method named in the trace.
TEST_F(NodeThroughCore, ShadowsocksLinkCarriesBytesThroughSsServer)
{
    const std::string server = requireProgram("ss-server", "shadowsocks-libev");
    for (const char* method : { "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305" }) {
        SCOPED_TRACE(method);
        ReservedPort reserved; // held until ss-server binds it beside this socket
        const uint16_t ssPort = reserved.port();
        const std::string password = std::string("pw-") + method;
        // reuse_port is what lets ss-server bind while the reservation still holds the same port.
        // The file name carries the method, so the rounds do not overwrite each other's
        // configuration.
        const std::string conf = dir.write(std::string("ss-") + method + ".json",
            json { { "server", "127.0.0.1" }, { "server_port", ssPort }, { "password", password }, { "method", method },
                { "mode", "tcp_only" }, { "reuse_port", true } }
                .dump());
        ChildProcess ss(server, { "-c", conf });
        ASSERT_TRUE(waitUntil([&] { return accepting(ssPort); })) << "ss-server did not come up";

        // The link carries "method:password" as URL-safe base64 without padding, so no '+', '/' or
        // '=' lands in the user part. For aes-128-gcm the text has 26 bytes, which gives 35
        // characters once the single '=' is dropped.
        const QByteArray userInfo = QByteArray((std::string(method) + ":" + password).c_str())
                                        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        const ServerNode node
            = nodeFrom(QStringLiteral("ss://%1@127.0.0.1:%2#Loopback%20SS").arg(QString::fromLatin1(userInfo)).arg(ssPort));
        ASSERT_EQ(core.begin(configWithClientOutbounds(node, 0).dump()), 0) << core.lastError();
        expectRoundTrip(core.listenerPort("b1"), echo);
        // The echo server is on loopback and could be reached directly as well, so matching bytes
        // alone prove little. The tag shows that the flow left through the node's outbound.
        EXPECT_EQ(core.recentFlows(1)["flows"][0]["outbound_tag"], "p0");
        EXPECT_EQ(core.end(), 0);
    }
}

// The trojan node of devservice's demo, served by Debian's trojan with devservice's server
// certificate: the client's description must carry the right server name, and the core
// verifies the certificate against devservice's CA, so a wrong name fails.
TEST_F(NodeThroughCore, TrojanLinkCarriesBytesThroughTrojanWithVerifiedTls)
{
    const std::string server = requireProgram("trojan", "trojan");
    const std::filesystem::path state = dir.path() / "devservice";
    ChildProcess service(DEVSERVICE_PATH, { "--state-dir", state.string() });
    // The state directory is filled by devservice, so nothing in it may be read or handed to
    // trojan before this wait is over.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(state / "ports.json"); }, std::chrono::seconds(20)))
        << "devservice did not start";
    const json ports = json::parse(std::ifstream(state / "ports.json"));
    const json demo = json::parse(std::ifstream(state / "demo.json"));
    const uint16_t trojanPort = ports["trojan"];
    // Taken from the demo node list, because trojan runs with a configuration devservice wrote. If
    // no trojan node is listed the string stays empty and the assertion below stops the test.
    std::string password;
    for (const auto& n : demo["nodes"])
        if (n["type"] == "trojan")
            password = n["password"];
    ASSERT_FALSE(password.empty());
    ChildProcess trojan(server, { "-c", (state / "trojan.json").string() });
    ASSERT_TRUE(waitUntil([&] { return accepting(trojanPort); })) << "trojan did not come up";
    // Has to be in the environment before the core begins, as the successful run below depends on
    // this CA.
    setenv("ZYNCORE_CA_FILE", (state / "ca.pem").c_str(), 1);

    // devservice's certificate names localhost, 127.0.0.1 and ::1.
    const auto link = [&](const char* sni) {
        return QStringLiteral("trojan://%1@127.0.0.1:%2?sni=%3#Loopback%20Trojan")
            .arg(QString::fromStdString(password))
            .arg(trojanPort)
            .arg(QString::fromLatin1(sni));
    };
    ASSERT_EQ(core.begin(configWithClientOutbounds(nodeFrom(link("localhost")), 0).dump()), 0) << core.lastError();
    expectRoundTrip(core.listenerPort("b1"), echo);
    EXPECT_EQ(core.end(), 0);

    // Beginning still succeeds with the wrong name; the mismatch shows up only when a connection
    // is made through the node.
    ASSERT_EQ(core.begin(configWithClientOutbounds(nodeFrom(link("wrong.localhost")), 0).dump()), 0) << core.lastError();
    // Starts at 0 so that the check for 5 can pass only if socksConnect stored a reply code.
    int code = 0;
    EXPECT_LT(socksConnect(core.listenerPort("b1"), "127.0.0.1", echo.port(), &code), 0) << "a certificate for another name must fail";
    EXPECT_EQ(code, 5);
    // A refused connect could also mean a server that is down. The error text of the newest flow
    // ties the failure to certificate verification.
    const json flow = core.recentFlows(1)["flows"][0];
    EXPECT_NE(flow["error"].get<std::string>().find("certificate verify failed"), std::string::npos) << flow.dump();
    EXPECT_EQ(core.end(), 0);
    // The environment belongs to the process and not to the fixture, so the setting would
    // otherwise reach the tests that run later.
    unsetenv("ZYNCORE_CA_FILE");
}

// A demo node as a Clash-style map, the way a subscription would carry it.
ServerNode nodeFromDemo(const json& demo)
{
    // at() throws when a key is absent, so an incomplete demo entry fails here. On a const json,
    // operator[] with a missing key would be undefined behaviour.
    Json map { { "name", demo.at("name") }, { "server", demo.at("server") }, { "port", demo.at("port") },
        { "password", demo.at("password") } };
    // The demo's names are mapped to the Clash ones: "shadowsocks" becomes "ss" and "method"
    // becomes "cipher". Any other type is taken for trojan, so a new kind of demo node needs its
    // own branch.
    if (demo.at("type") == "shadowsocks") {
        map["type"] = "ss";
        map["cipher"] = demo.at("method");
    } else {
        map["type"] = "trojan";
        map["sni"] = demo.at("sni");
    }
    return ServerNode::fromClashConfig(map);
}

// Minimal rule parser for the routing hook: "ads.test" becomes "domain:ads.test". It ignores its
// other two arguments and leaves the rest of the tier at its defaults.
ParsedRuleTier plainDomains(const QStringList& lines, const QString&, CoreRoutingEffects&)
{
    ParsedRuleTier tier;
    for (const QString& line : lines)
        tier.domains.push_back(QStringLiteral("domain:") + line);
    return tier;
}

// Brings up devservice and both proxy servers before each test. The order is fixed: devservice
// writes the configuration files, the servers start from them, and the core is begun by the tests
// themselves.
class ProxyConfigThroughCore : public CoreTestFixture {
protected:
    void SetUp() override
    {
        const std::string ssServer = requireProgram("ss-server", "shadowsocks-libev");
        const std::string trojanServer = requireProgram("trojan", "trojan");
        state = dir.path() / "devservice";
        service = std::make_unique<ChildProcess>(DEVSERVICE_PATH, std::vector<std::string> { "--state-dir", state.string() });
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(state / "ports.json"); }, std::chrono::seconds(20)))
            << "devservice did not start";
        demo = json::parse(std::ifstream(state / "demo.json"));
        ss = std::make_unique<ChildProcess>(ssServer, std::vector<std::string> { "-c", (state / "ss-server.json").string() });
        trojan = std::make_unique<ChildProcess>(trojanServer, std::vector<std::string> { "-c", (state / "trojan.json").string() });
        // The demo nodes name the ports the servers listen on, so this waits for both. A fatal
        // failure in SetUp makes gtest skip the test body.
        for (const auto& node : demo["nodes"])
            ASSERT_TRUE(waitUntil([&] { return accepting(node["port"].get<uint16_t>()); })) << node["type"] << " did not come up";
        setenv("ZYNCORE_CA_FILE", (state / "ca.pem").c_str(), 1);
    }

    // Global mode with one airport block rule: the strategy stays "as", so a name the test
    // dials is not resolved to a private address that would go direct.
    QString documentFor(const ServerNode& node)
    {
        ProxyConfigInputs inputs(node);
        inputs.routeMode = RouteMode::global;
        inputs.blockAds = false;
        // With 0 for both listeners no fixed port can clash with another program; the test asks
        // the core which port it got.
        inputs.socksPort = 0;
        inputs.httpPort = 0;
        // Must be assigned before the next line, which writes through the arrow operator into the
        // value set here.
        inputs.airportRules = AirportRuleSnapshot();
        inputs.airportRules->blockDomains = QStringList { QStringLiteral("ads.test") };
        inputs.connectionSessionId = QStringLiteral("cs-e2e");
        CoreRoutingHooks hooks;
        hooks.parse = plainDomains;
        Future<QString> text = ProxyConfig::build(inputs, {}, hooks);
        // EXPECT and not ASSERT, since the function returns a string and ASSERT would need a void
        // one.
        EXPECT_TRUE(waitUntilReady(text));
        return text.result();
    }

    std::filesystem::path state;
    json demo;
    // Held by pointer because the servers can start only in SetUp, once the files exist. Members
    // are destroyed in reverse order, so trojan and ss go before the devservice they were
    // configured by.
    std::unique_ptr<ChildProcess> service, ss, trojan;
};

TEST_F(ProxyConfigThroughCore, DemoNodesCarryBytesUnderTheBuiltDocument)
{
    for (const auto& demoNode : demo["nodes"]) {
        SCOPED_TRACE(demoNode["type"].get<std::string>());
        const QString document = documentFor(nodeFromDemo(demoNode));
        ASSERT_EQ(core.begin(document.toStdString()), 0) << core.lastError() << "\n" << document.toStdString();
        const uint16_t socks = core.listenerPort("b1");

        // Dials by name, so that the built document's handling of names is exercised along with
        // the node itself.
        const int fd = socksConnect(socks, "localhost", echo.port());
        ASSERT_GE(fd, 0);
        // 49157 bytes, again off a round block size. The factor 37 is odd, so all 256 byte values
        // occur before the pattern repeats.
        std::string payload(48 * 1024 + 5, '\0');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = char((i * 37) & 0xFF);
        std::thread writer([&] { sendAll(fd, payload); });
        const std::string back = readN(fd, payload.size());
        writer.join();
        ::close(fd);
        EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size() << " bytes";
        const json flow = core.recentFlows(1)["flows"][0];
        EXPECT_EQ(flow["outbound_tag"], "p0") << flow.dump();

        int code = 0;
        // The rule travels from blockDomains through plainDomains into the document, and the dial
        // goes through the same listener that has just carried the payload.
        EXPECT_LT(socksConnect(socks, "ads.test", echo.port(), &code), 0) << "the airport block rule must hold";
        EXPECT_EQ(core.end(), 0);
    }
}

// The probe the node list runs, with the node's description as the latency test builds it.
void probeAsTheNodeListDoes(ServerNode& node)
{
    // An absent result is passed on as nullopt and not skipped, so the node is updated after a
    // failed probe too.
    const std::optional<Json> result = LatencyProbe::probeOnce(QStringLiteral(ZYNCORE_PATH), compactJsonText(toProxyConfig(node)), 5000);
    LatencyTest::applyResult(node, result ? parseProbeResult(*result) : std::nullopt);
}

// Two passes over the same nodes: first with the CA that SetUp exported, where each must read a
// latency, then without it, where the trojan node must report the certificate as the cause.
TEST_F(ProxyConfigThroughCore, TheDemoNodesReadALatencyAndARefusedCertificateIsNotATimeout)
{
    for (const auto& demoNode : demo["nodes"]) {
        SCOPED_TRACE(demoNode["type"].get<std::string>());
        ServerNode node = nodeFromDemo(demoNode);
        probeAsTheNodeListDoes(node);
        ASSERT_TRUE(node.probe().latencyMs.has_value());
        // Zero is a valid reading, as a loopback round trip can take less than a millisecond.
        // Failure reads as -1 in the second pass.
        EXPECT_GE(*node.probe().latencyMs, 0);
        EXPECT_FALSE(node.probe().probeCertificateRejected);
    }

    // Without devservice's CA the trojan server's certificate is one nobody vouches for.
    unsetenv("ZYNCORE_CA_FILE");
    // Counted because the loop skips other types: without a trojan node in the demo its checks
    // would never run and the test would pass empty.
    int trojans = 0;
    for (const auto& demoNode : demo["nodes"]) {
        if (demoNode["type"] != "trojan")
            continue;
        ++trojans;
        ServerNode node = nodeFromDemo(demoNode);
        probeAsTheNodeListDoes(node);
        EXPECT_EQ(node.probe().latencyMs, -1);
        // The latency is -1 here, so the flag is what tells a refused certificate from other
        // failures.
        EXPECT_TRUE(node.probe().probeCertificateRejected);
        EXPECT_FALSE(node.probe().probeTargetSideFailure);
    }
    EXPECT_EQ(trojans, 1);
}

} // namespace
