/*
 * Starts the core with SOCKS, HTTP and mixed listeners on loopback and acts as their client, with
 * echo servers as the targets. A test builds a configuration, begins the engine, reads back the
 * listener ports the system chose, opens tunnels and compares the returned bytes. It then checks
 * what the core says about the traffic: counters, flow records and per-outbound reports. Other
 * tests change a running engine by switching or swapping outbounds or ending sessions, and look at
 * which connections survive. Ports must be read again after each restart, since the listeners ask
 * for port 0.
 */
#include "core_library.h"
#include "loopback.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

using nlohmann::json;
using namespace loopback;

namespace {

class ProxyTest : public ::testing::Test {
protected:
    // Stops the engine even when an ASSERT has left the test early.
    void TearDown() override { core.end(); }
    // Waits until a flow to this port has left the "open" state, because its byte totals can still
    // grow before that. The list runs from oldest to newest, so overwriting found leaves the
    // latest match. If none appears in time the result is a null JSON value, which the caller has
    // to check.
    json flowTo(uint16_t targetPort)
    {
        json found;
        waitUntil([&] {
            const json flows = core.recentFlows();
            for (const auto& f : flows["flows"])
                if (f["target_port"] == targetPort && f["state"] != "open")
                    found = f;
            return !found.is_null();
        });
        return found;
    }
    CoreLibrary core;
    EchoServer echo;
};

// Sends a payload through a tunnel socket and checks it comes back unchanged.
void roundTrip(int fd, size_t size)
{
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<char>('a' + i % 26);
    // Sending and receiving overlap so that a large payload cannot fill the buffers in both
    // directions and stall.
    std::thread writer([&] { sendAll(fd, payload); });
    std::string back = readN(fd, size);
    writer.join();
    EXPECT_EQ(back.size(), size);
    EXPECT_TRUE(back == payload) << "bytes changed on the way";
}

// Opens the same echo target in five ways, one after the other, and requires the global counters
// to move by the payload for each before the next begins.
TEST_F(ProxyTest, SocksAndHttpConnectCarryBytesDirectly)
{
    ASSERT_EQ(core.begin(config({ { "b1", "b1", 0 }, { "b2", "b2", 0 }, { "m1", "mixed", 0 } }, directOutbound()).dump()), 0)
        << core.lastError();
    const uint16_t socksPort = core.listenerPort("b1"), httpPort = core.listenerPort("b2"), mixedPort = core.listenerPort("m1");
    struct Case {
        const char* name;
        // A function and not an open socket, so that a tunnel is dialled only when its turn comes
        // and its bytes can be told apart from the others'.
        std::function<int()> open;
        uint16_t via;
    };
    const std::vector<Case> cases = {
        { "socks by IP", [&] { return socksConnect(socksPort, "127.0.0.1", echo.port()); }, socksPort },
        { "socks by name", [&] { return socksConnect(socksPort, "localhost", echo.port()); }, socksPort },
        { "http connect", [&] { return httpConnect(httpPort, "127.0.0.1", echo.port()); }, httpPort },
        { "mixed as socks", [&] { return socksConnect(mixedPort, "127.0.0.1", echo.port()); }, mixedPort },
        { "mixed as http", [&] { return httpConnect(mixedPort, "localhost", echo.port()); }, mixedPort },
    };
    // The counters add up over the whole run, so each case is measured against the values left by
    // the one before it.
    int64_t lastUp = core.up(), lastDown = core.down();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = c.open();
        ASSERT_GE(fd, 0);
        roundTrip(fd, 300 * 1024);
        ::close(fd);
        ASSERT_TRUE(waitUntil([&] { return core.up() >= lastUp + 300 * 1024 && core.down() >= lastDown + 300 * 1024; }))
            << "counters did not move: up " << core.up() << " down " << core.down();
        lastUp = core.up();
        lastDown = core.down();
    }
    json flow = flowTo(echo.port());
    ASSERT_FALSE(flow.is_null()) << core.recentFlows().dump();
    EXPECT_EQ(flow["outbound_tag"], "p0");
    // The exact 307200 bytes show that a flow counts payload only, without the SOCKS or HTTP
    // exchange that opened it.
    EXPECT_EQ(flow["upload_bytes"], 300 * 1024);
    EXPECT_EQ(flow["download_bytes"], 300 * 1024);
    json traffic = json::parse(*core.take(core.fn<char* (*)(const char*)>("zyn_egress_traffic")("{}")));
    // The five tunnels went out through "p0", so its total equals the global one. An empty request
    // also lists "d0", which is there with zero bytes.
    EXPECT_EQ(traffic["per_tag"]["p0"]["upload_bytes"], core.up());
    EXPECT_EQ(traffic["per_tag"]["d0"]["upload_bytes"], 0);
}

// The client asks for one outbound by its tag and reads a report of that tag alone.
TEST_F(ProxyTest, EgressTrafficReportsTheAskedTag)
{
    json doc = config({ { "b1", "b1", 0 } }, directOutbound());
    doc["observability"] = { { "connection_session_id", "sess-7" } };
    auto egress
        = [&](const char* request) { return json::parse(*core.take(core.fn<char* (*)(const char*)>("zyn_egress_traffic")(request))); };
    // A stopped engine still answers with JSON; the absent scope_id is what marks the answer as no
    // report.
    EXPECT_FALSE(egress("p0").contains("scope_id")) << "no report while the engine is stopped";
    ASSERT_EQ(core.begin(doc.dump()), 0) << core.lastError();
    int fd = socksConnect(core.listenerPort("b1"), "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    roundTrip(fd, 1000);
    ::close(fd);
    // The default of 0 covers a reply without the field, so the wait goes on instead of throwing.
    ASSERT_TRUE(waitUntil([&] { return egress("p0").value("download_bytes", 0) >= 1000; })) << egress("p0").dump();
    // The request may be a bare tag, a JSON string or the word "proxy", which selects the counters
    // of "p0".
    for (const char* request : { "p0", "\"p0\"", "proxy" }) {
        SCOPED_TRACE(request);
        json r = egress(request);
        EXPECT_EQ(r["schema_version"], 1);
        // The report repeats the tag as it was asked for. A bare request is wrapped in quotes
        // before parsing, so p0 and "p0" both expect p0, while proxy expects proxy.
        EXPECT_EQ(r["outbound_tag"], json::parse(request[0] == '"' ? request : std::string("\"").append(request).append("\"")));
        // A decimal string with no leading zero and at most 20 digits, which is the length of the
        // largest unsigned 64-bit number.
        EXPECT_TRUE(r["scope_id"].is_string() && std::regex_match(r["scope_id"].get<std::string>(), std::regex("^[1-9][0-9]{0,19}$")))
            << r.dump();
        EXPECT_EQ(r["upload_bytes"], core.up());
        EXPECT_EQ(r["download_bytes"], core.down());
        EXPECT_EQ(r["connection_session_id"], "sess-7");
    }
    const std::string scope = egress("p0")["scope_id"];
    // An unknown tag is treated like a stopped engine: an answer, but no scope.
    EXPECT_FALSE(egress("p9").contains("scope_id"));
    core.end();
    ASSERT_EQ(core.begin(doc.dump()), 0);
    // The scope tells a reader that the counters began again at zero, so totals from two runs are
    // not subtracted from each other.
    EXPECT_NE(egress("p0")["scope_id"], scope) << "a new engine run starts a new scope";
    EXPECT_EQ(egress("p0")["download_bytes"], 0);
}

// Runs the listeners twice with the same account: first required of everyone, then waived for
// loopback clients.
TEST_F(ProxyTest, AccountsAreRequiredWhenConfigured)
{
    json accounts = { { "au", "password" }, { "u", false }, { "accounts", { { { "user", "alice" }, { "pass", "s3cret" } } } } };
    json httpAccounts = { { "accounts", { { { "user", "alice" }, { "pass", "s3cret" } } } } };
    ASSERT_EQ(core.begin(config({ { "b1", "b1", 0, accounts }, { "b2", "b2", 0, httpAccounts } }, directOutbound()).dump()), 0)
        << core.lastError();
    uint16_t socksPort = core.listenerPort("b1"), httpPort = core.listenerPort("b2");
    int code = 0;
    EXPECT_LT(socksConnect(socksPort, "127.0.0.1", echo.port(), &code), 0);
    // 0xFF is the SOCKS5 answer for "no acceptable method": the client offered only no
    // authentication. A wrong password below must give a different code, so the two refusals can
    // be told apart.
    EXPECT_EQ(code, 0xFF) << "no-auth offer must be refused";
    EXPECT_LT(socksConnect(socksPort, "127.0.0.1", echo.port(), &code, "alice", "wrong"), 0);
    EXPECT_EQ(code, 0xFE);
    int fd = socksConnect(socksPort, "127.0.0.1", echo.port(), &code, "alice", "s3cret");
    ASSERT_GE(fd, 0);
    roundTrip(fd, 10);
    ::close(fd);
    int status = 0;
    EXPECT_LT(httpConnect(httpPort, "127.0.0.1", echo.port(), &status), 0);
    // 407 is the HTTP status for missing proxy credentials.
    EXPECT_EQ(status, 407);
    fd = httpConnect(httpPort, "127.0.0.1", echo.port(), &status, "YWxpY2U6czNjcmV0"); // alice:s3cret
    ASSERT_GE(fd, 0);
    roundTrip(fd, 10);
    ::close(fd);
    // The LAN form: accounts for others, no authentication for loopback clients.
    core.end();
    accounts["noauth_loopback"] = true;
    httpAccounts["noauth_loopback"] = true;
    ASSERT_EQ(core.begin(config({ { "b1", "b1", 0, accounts }, { "b2", "b2", 0, httpAccounts } }, directOutbound()).dump()), 0);
    socksPort = core.listenerPort("b1");
    httpPort = core.listenerPort("b2");
    // The same call without credentials failed with 0xFF in the first run.
    fd = socksConnect(socksPort, "127.0.0.1", echo.port(), &code);
    ASSERT_GE(fd, 0);
    ::close(fd);
    fd = socksConnect(socksPort, "127.0.0.1", echo.port(), &code, "alice", "s3cret");
    ASSERT_GE(fd, 0) << "a loopback client that offers only the accounts' method must not be refused (code " << code << ")";
    ::close(fd);
    fd = httpConnect(httpPort, "127.0.0.1", echo.port(), &status);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

// Sends one connection for each routing outcome and checks three things for it: the SOCKS reply,
// the outbound used and the index of the rule that decided.
TEST_F(ProxyTest, RoutingRulesSendDirectOrBlock)
{
    // A second echo server on another loopback address stands in for a "geoip:cn" range.
    EchoServer geoEcho("127.0.3.1");
    ReservedPort nobody;
    // The first matching rule wins and indexes count from 0. For example, tracker.localhost also
    // fits "domain:localhost" at index 4, but index 0 catches it first, so it is blocked. Moving a
    // rule changes the expected indexes in the cases below.
    json rules = json::array({
        { { "tp", "f" }, { "do", { "full:tracker.localhost" } }, { "ot", "x0" } },
        { { "tp", "f" }, { "do", { "regexp:^blocked[0-9]+\\.localhost$" } }, { "ot", "x0" } },
        { { "tp", "f" }, { "ip", { "geoip:cn" } }, { "ot", "x0" } },
        { { "tp", "f" }, { "do", { "domain:fallback.localhost" } }, { "ot", "p0" }, { "fallbackTag", "direct" } },
        { { "tp", "f" }, { "do", { "domain:localhost" } }, { "ot", "d0" } },
        { { "tp", "f" }, { "network", "tcp,udp" }, { "ot", "p0" } },
    });
    // The proxy outbound is a shadowsocks node nobody serves: only what routes elsewhere works.
    ASSERT_EQ(core.begin(config({ { "b1", "b1", 0 } }, shadowsocksOutbound(nobody.port(), "pw", "aes-128-gcm"), rules).dump()), 0)
        << core.lastError();
    const uint16_t port = core.listenerPort("b1");
    struct Case {
        std::string host;
        uint16_t targetPort;
        // SOCKS replies: 0 is success, 2 is not allowed by the rules, 5 is connection refused.
        int reply;
        const char* tag;
        int rule;
    };
    const std::vector<Case> cases = {
        { "app.localhost", echo.port(), 0, "d0", 4 },
        { "tracker.localhost", echo.port(), 2, "x0", 0 },
        { "blocked42.localhost", echo.port(), 2, "x0", 1 },
        { "blocked4x.localhost", echo.port(), 0, "d0", 4 },
        { "127.0.3.1", geoEcho.port(), 2, "x0", 2 },
        { "a.fallback.localhost", echo.port(), 0, "d0", 3 },
        { "127.0.0.1", echo.port(), 5, "p0", 5 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Starts at -1 so that a reply that was never received cannot pass for 0, success.
        int code = -1;
        int fd = socksConnect(port, c.host, c.targetPort, &code);
        EXPECT_EQ(code, c.reply);
        if (fd >= 0) {
            roundTrip(fd, 1000);
            ::close(fd);
        }
        // Blocked and refused connections must leave a flow record too, not only those that
        // carried data.
        json last = core.recentFlows(1)["flows"][0];
        EXPECT_EQ(last["target_host"], c.host);
        EXPECT_EQ(last["outbound_tag"], c.tag);
        EXPECT_EQ(last["rule_index"], c.rule);
    }
    EXPECT_EQ(geoEcho.accepted(), 0) << "a blocked target must never be dialled";
    // Switching the active outbound sends what routes to the proxy through another outbound.
    ASSERT_EQ(core.fn<int32_t (*)(const char*)>("zyn_set_active_outbound")("d0"), 0);
    int fd = socksConnect(port, "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    roundTrip(fd, 100);
    ::close(fd);
    EXPECT_EQ(core.recentFlows(1)["flows"][0]["outbound_tag"], "d0");
}

TEST_F(ProxyTest, PlainHttpRequestIsForwardedInOriginForm)
{
    // An account is configured so that the request needs its Proxy-Authorization header, which
    // must then stop at the proxy.
    json accounts = { { "accounts", { { { "user", "alice" }, { "pass", "s3cret" } } } } };
    ASSERT_EQ(core.begin(config({ { "b2", "b2", 0, accounts } }, directOutbound()).dump()), 0) << core.lastError();
    int fd = connectTo(core.listenerPort("b2"));
    const std::string target = "127.0.0.1:" + std::to_string(echo.port());
    sendAll(fd,
        "GET http://" + target + "/path?q=1 HTTP/1.1\r\nHost: " + target
            + "\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\nProxy-Connection: keep-alive\r\nX-Keep: 1\r\n\r\n");
    // The echo server sends back exactly what the proxy forwarded.
    const std::string expected = "GET /path?q=1 HTTP/1.1\r\nHost: " + target + "\r\nX-Keep: 1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(readN(fd, expected.size()), expected);
    ::close(fd);
}

// Closes one tunnel by its outbound's tag and another by stopping the engine, and expects the
// client's socket to see the end in both cases.
TEST_F(ProxyTest, TerminatingSessionsAndEndCloseOpenTunnels)
{
    ASSERT_EQ(core.begin(config({ { "b1", "b1", 0 } }, directOutbound()).dump()), 0) << core.lastError();
    const uint16_t port = core.listenerPort("b1");
    int a = socksConnect(port, "127.0.0.1", echo.port());
    ASSERT_GE(a, 0);
    roundTrip(a, 10);
    // The result is the number of sessions closed: none for "d0", then one for "p0".
    EXPECT_EQ(core.fn<int32_t (*)(const char*)>("zyn_terminate_outbound_sessions")("d0"), 0);
    EXPECT_EQ(core.fn<int32_t (*)(const char*)>("zyn_terminate_outbound_sessions")("p0"), 1);
    // roundTrip has already read its echo, so nothing but the close is left to arrive.
    EXPECT_EQ(readUntilClose(a), "") << "the terminated tunnel must close";
    ::close(a);
    int b = socksConnect(port, "127.0.0.1", echo.port());
    ASSERT_GE(b, 0);
    roundTrip(b, 10);
    EXPECT_EQ(core.end(), 0);
    EXPECT_EQ(readUntilClose(b), "");
    ::close(b);
    // Stopping the engine must also free the listener and not only close its tunnels.
    EXPECT_LT(connectTo(port), 0);
    json flows = core.recentFlows()["flows"];
    // Flow records can still be read after the engine stops. The newest is last, so the second
    // from the end belongs to tunnel a.
    EXPECT_EQ(flows[flows.size() - 2]["state"], "terminated");
}

} // namespace

namespace {

// Replaces outbounds in a running engine while two tunnels are open, one over the outbound that
// changes and one over an outbound that is sent again unchanged.
TEST_F(ProxyTest, SwapClosesOnlyTheConnectionsOfOutboundsThatDialDifferently)
{
    // p0 and p2 both go direct; names under pub.localhost take p2.
    json rules = json::array({ { { "tp", "f" }, { "do", { "domain:pub.localhost" } }, { "ot", "p2" } },
        { { "tp", "f" }, { "network", "tcp,udp" }, { "ot", "p0" } } });
    json doc = config({ { "b1", "b1", 0 } }, directOutbound(), rules);
    // config sets up only the main outbound, so the second one that the rule names has to be added
    // by hand.
    doc["O"].push_back(directOutbound("p2"));
    ASSERT_EQ(core.begin(doc.dump()), 0) << core.lastError();
    const uint16_t port = core.listenerPort("b1");
    int overP0 = socksConnect(port, "127.0.0.1", echo.port());
    int overP2 = socksConnect(port, "a.pub.localhost", echo.port());
    ASSERT_GE(overP0, 0);
    ASSERT_GE(overP2, 0);
    roundTrip(overP0, 10);
    roundTrip(overP2, 10);
    // Confirms the routing before the swap: if both tunnels ran over "p0", the checks below would
    // mean nothing.
    ASSERT_EQ(core.recentFlows(1)["flows"][0]["outbound_tag"], "p2");

    // p0 becomes a block, p2 comes again as it is (with a session label of its own).
    json blocked = { { "c", "b4" }, { "t", "p0" } };
    const json request = { { "schema_version", 1 }, { "outbounds", json::array({ blocked, directOutbound("p2") }) },
        { "terminate_displaced", true }, { "connection_session_id", "sess-7" } };
    // The result is 1 although the request names two outbounds, because "p2" dials as before. A
    // session id in the request must not make it count as changed.
    EXPECT_EQ(core.fn<int32_t (*)(const char*)>("zyn_swap_outbounds")(request.dump().c_str()), 1) << core.lastError();
    EXPECT_EQ(readUntilClose(overP0), "") << "the connection over the changed outbound must close";
    // The tunnel opened before the swap must still carry data, not merely stay open.
    roundTrip(overP2, 100);
    ::close(overP0);
    ::close(overP2);

    int code = -1;
    EXPECT_LT(socksConnect(port, "127.0.0.1", echo.port(), &code), 0) << "the next connection takes the new p0";
    // Reply 2 is the one a blocking rule gives, so the new connection met the block under the old
    // tag.
    EXPECT_EQ(code, 2);
}

TEST_F(ProxyTest, EveryStartIsAppendedToTheStartLog)
{
    TempDir dir;
    const std::string path = (dir.path() / "starts.log").string();
    // Set before the first begin, so that both starts are logged.
    setenv("ZYNCORE_START_LOG", path.c_str(), 1);
    const std::string doc = config({ { "b1", "b1", 0 } }, directOutbound()).dump();
    ASSERT_EQ(core.begin(doc), 0) << core.lastError();
    // This refused call sits between the two real starts. It must neither add a line nor use up a
    // serial number, which the last check would notice.
    EXPECT_EQ(core.begin(doc), -2) << "already running: no start";
    ASSERT_EQ(core.end(), 0);
    ASSERT_EQ(core.begin(doc), 0) << core.lastError();
    unsetenv("ZYNCORE_START_LOG");
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("start [0-9]+ [0-9]{13}"))) << lines[0];
    // Skips the six characters of "start " and reads up to the next space: in "start 41 ..." that
    // space is at index 8, so 8 - 6 = 2 characters give 41.
    const auto serial = [](const std::string& line) { return std::stoull(line.substr(6, line.find(' ', 6) - 6)); };
    // Only the step of one is checked, as the first serial depends on how many starts came before.
    EXPECT_EQ(serial(lines[1]), serial(lines[0]) + 1);
}

} // namespace
