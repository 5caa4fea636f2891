// The whole configuration document the client builds for a connect, from devservice's demo
// nodes, must start the core and carry bytes through Debian's ss-server and trojan.

#include "app/nodes/proxy_config.h"

#include "core_test_fixture.h"
#include "loopback.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

using nlohmann::json;
using namespace loopback;

namespace {

// Polled while the servers start. A completed TCP connect is the whole test; no proxy protocol is
// spoken, and the socket is closed straight away.
bool accepting(uint16_t port)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A demo node as a Clash-style map, the way a subscription would carry it.
ServerNode nodeFromDemo(const json& demo)
{
    // Missing keys throw through at(), so a demo entry without, say, a password fails at this
    // point and not later inside the core.
    Json map { { "name", demo.at("name") }, { "server", demo.at("server") }, { "port", demo.at("port") },
        { "password", demo.at("password") } };
    // Shadowsocks needs its cipher and trojan its server name; the else branch takes every type
    // other than "shadowsocks" as trojan.
    if (demo.at("type") == "shadowsocks") {
        map["type"] = "ss";
        map["cipher"] = demo.at("method");
    } else {
        map["type"] = "trojan";
        map["sni"] = demo.at("sni");
    }
    return ServerNode::fromClashConfig(map);
}

// Stands in for the rule parser behind the hook. Each line gets the "domain:" prefix, so
// "ads.test" turns into "domain:ads.test"; the second argument plays no part.
ParsedRuleTier plainDomains(const QStringList& lines, const QString&)
{
    ParsedRuleTier tier;
    for (const QString& line : lines)
        tier.domains.push_back(QStringLiteral("domain:") + line);
    return tier;
}

// Each test gets its own devservice, ss-server and trojan. The tests build a document from a demo
// node, begin the core with it and dial through its listener.
class ProxyConfigThroughCore : public CoreTestFixture {
protected:
    void SetUp() override
    {
        const std::string ssServer = requireProgram("ss-server", "shadowsocks-libev");
        const std::string trojanServer = requireProgram("trojan", "trojan");
        state = dir.path() / "devservice";
        service = std::make_unique<ChildProcess>(DEVSERVICE_PATH, std::vector<std::string> { "--state-dir", state.string() });
        // Both servers and the demo list depend on files in this directory, so the wait has to
        // come first. It allows 20 seconds.
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(state / "ports.json"); }, std::chrono::seconds(20)))
            << "devservice did not start";
        demo = json::parse(std::ifstream(state / "demo.json"));
        ss = std::make_unique<ChildProcess>(ssServer, std::vector<std::string> { "-c", (state / "ss-server.json").string() });
        trojan = std::make_unique<ChildProcess>(trojanServer, std::vector<std::string> { "-c", (state / "trojan.json").string() });
        // Without this wait the first dial could reach a server that is not listening yet and fail
        // for no fault of the document.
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
        // Port 0 leaves the choice to the system, which is why the test reads the port back
        // through listenerPort.
        inputs.socksPort = 0;
        inputs.httpPort = 0;
        // Gives the optional rules a value first; the next line dereferences them.
        inputs.airportRules = CoreRuleLists();
        inputs.airportRules->blockDomains = QStringList { QStringLiteral("ads.test") };
        inputs.connectionSessionId = QStringLiteral("cs-e2e");
        CoreRoutingHooks hooks;
        hooks.parse = plainDomains;
        Future<QString> text = ProxyConfig::build(inputs, {}, hooks);
        // The build is asynchronous, so the future has to be ready before its result is read.
        EXPECT_TRUE(waitUntilReady(text));
        return text.result();
    }

    std::filesystem::path state;
    json demo;
    std::unique_ptr<ChildProcess> service, ss, trojan;
};

TEST_F(ProxyConfigThroughCore, DemoNodesCarryBytesUnderTheBuiltDocument)
{
    for (const auto& demoNode : demo["nodes"]) {
        SCOPED_TRACE(demoNode["type"].get<std::string>());
        const QString document = documentFor(nodeFromDemo(demoNode));
        // The whole document is printed on failure, because the core's error text alone may not
        // show which part was refused.
        ASSERT_EQ(core.begin(document.toStdString()), 0) << core.lastError() << "\n" << document.toStdString();
        const uint16_t socks = core.listenerPort("b1");

        const int fd = socksConnect(socks, "localhost", echo.port());
        ASSERT_GE(fd, 0);
        // 49157 bytes with a pattern that repeats every 256, so lost, cut or shifted data shows up
        // unless it moves by a multiple of 256.
        std::string payload(48 * 1024 + 5, '\0');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = char((i * 37) & 0xFF);
        // Writes on a second thread while this one reads the echo, so that full socket buffers
        // cannot stall both directions.
        std::thread writer([&] { sendAll(fd, payload); });
        const std::string back = readN(fd, payload.size());
        writer.join();
        ::close(fd);
        EXPECT_TRUE(back == payload) << "got " << back.size() << " of " << payload.size() << " bytes";
        const json flow = core.recentFlows(1)["flows"][0];
        // The bytes would also match if the core had gone straight to the loopback echo server;
        // the tag rules that out.
        EXPECT_EQ(flow["outbound_tag"], "p0") << flow.dump();

        int code = 0;
        EXPECT_LT(socksConnect(socks, "ads.test", echo.port(), &code), 0) << "the airport block rule must hold";
        // The core is ended in each round, so the next demo node begins with its own document.
        EXPECT_EQ(core.end(), 0);
    }
}

} // namespace
