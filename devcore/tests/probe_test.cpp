/*
 * Calls the core's probe functions directly, with an outbound's JSON and a time-out, and never
 * starts the engine. Without a configured target a probe measures the node itself; with one, set
 * by an environment variable or a control file, it goes through the outbound to that target. The
 * blocking calls return a number or a JSON report, while the background form hands out a task id
 * that is polled and then forgotten. The last test replaces the echo server with a silent socket
 * to check that a time-out is kept.
 */
#include "core_library.h"
#include "loopback.h"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using nlohmann::json;
using namespace loopback;

namespace {

class ProbeTest : public ::testing::Test {
protected:
    // Both variables outlive the fixture, so they are cleared here, which also runs after a failed
    // ASSERT.
    void TearDown() override
    {
        unsetenv("ZYNCORE_PROBE_TARGET");
        unsetenv("ZYNCORE_CONTROL_FILE");
    }
    // Gives the elapsed milliseconds, or a negative number on failure, with the reason left in
    // lastError.
    int64_t ping(const json& outbound, uint32_t timeout = 3000)
    {
        return core.fn<int64_t (*)(const char*, uint32_t)>("zyn_ping")(outbound.dump().c_str(), timeout);
    }
    json pingEx(const json& outbound, uint32_t timeout = 3000)
    {
        return json::parse(*core.take(core.fn<char* (*)(const char*, uint32_t)>("zyn_ping_ex")(outbound.dump().c_str(), timeout)));
    }
    CoreLibrary core;
    EchoServer echo;
};

TEST_F(ProbeTest, PingOfALiveAndAClosedPort)
{
    // Without a probe target the core measures reaching the node itself.
    const json live = shadowsocksOutbound(echo.port(), "pw", "aes-128-gcm");
    ReservedPort nobody; // bound, never listening: connections are refused
    const json closed = shadowsocksOutbound(nobody.port(), "pw", "aes-128-gcm");
    // The echo server knows no shadowsocks, so success here rests on the TCP connection alone.
    // Zero is a valid result, as a loopback connection can take under a millisecond.
    EXPECT_GE(ping(live), 0);
    // The server's own thread does the counting, which can lag behind the connection the core
    // already sees as open.
    EXPECT_TRUE(waitUntil([&] { return echo.accepted() == 1; }));
    EXPECT_LT(ping(closed), 0);
    EXPECT_NE(core.lastError().find("refused"), std::string::npos) << core.lastError();

    json ok = pingEx(live);
    EXPECT_EQ(ok["ok"], true);
    EXPECT_GE(ok["returned_ms"].get<int64_t>(), 0);
    // With no target set, the node's own address serves as the target, and the report says so.
    EXPECT_EQ(ok["used_fallback_target"], true);
    EXPECT_EQ(ok["target"], "127.0.0.1:" + std::to_string(echo.port()));
    json bad = pingEx(closed);
    EXPECT_EQ(bad["ok"], false);
    EXPECT_EQ(bad["failure_kind"], "transport_failed");
    EXPECT_EQ(bad["failure_stage"], "dial");
    // An outbound the core cannot probe must still give a report, and the error has to quote the
    // offending value.
    json unknown = pingEx({ { "c", "a2" }, { "s", json::object() } });
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_NE(unknown["error"].get<std::string>().find("a2"), std::string::npos);
}

TEST_F(ProbeTest, ProbeTargetIsReachedThroughTheOutbound)
{
    setenv("ZYNCORE_PROBE_TARGET", ("127.0.0.1:" + std::to_string(echo.port())).c_str(), 1);
    json r = pingEx(directOutbound());
    EXPECT_EQ(r["ok"], true) << r.dump();
    // The opposite of the previous test: the address came from the variable and not from the node.
    EXPECT_EQ(r["used_fallback_target"], false);
    EXPECT_TRUE(waitUntil([&] { return echo.accepted() == 1; })) << "the target itself must have been reached";
    ReservedPort nobody;
    setenv("ZYNCORE_PROBE_TARGET", ("127.0.0.1:" + std::to_string(nobody.port())).c_str(), 1);
    json down = pingEx(directOutbound());
    EXPECT_EQ(down["ok"], false);
    // The blocking outbound gets a failure kind of its own, apart from the transport_failed of a
    // node that refuses the connection.
    EXPECT_EQ(pingEx({ { "c", "b4" } })["failure_kind"], "target_unreachable");
}

TEST_F(ProbeTest, AsyncProbeRunsInTheBackgroundAndIsPolled)
{
    auto start = core.fn<int64_t (*)(const char*, uint32_t)>("zyn_ping_ex_async");
    auto poll = core.fn<char* (*)(int64_t)>("zyn_ping_ex_poll");
    auto cancel = core.fn<int32_t (*)(int64_t)>("zyn_ping_ex_cancel");
    auto forget = core.fn<void (*)(int64_t)>("zyn_ping_ex_forget");
    // A probe that the control file holds stays pending until released.
    TempDir dir;
    // The two raw strings close around the port to form one JSON object with the single key
    // probe_target.
    const std::string control = dir.write("c.json", R"({"probe_target":"127.0.0.1:)" + std::to_string(echo.port()) + R"("})");
    setenv("ZYNCORE_CONTROL_FILE", control.c_str(), 1);
    const int64_t task = start(directOutbound().dump().c_str(), 3000);
    ASSERT_GT(task, 0);
    std::optional<std::string> result;
    // Poll gives null while the probe runs, which take turns into an empty optional. The
    // assignment inside the condition keeps the result of the successful poll.
    ASSERT_TRUE(waitUntil([&] { return (result = core.take(poll(task))).has_value(); }));
    EXPECT_EQ(json::parse(*result)["ok"], true);
    EXPECT_EQ(json::parse(*result)["target"], "127.0.0.1:" + std::to_string(echo.port()));
    forget(task);
    EXPECT_FALSE(core.take(poll(task)).has_value()) << "a forgotten task is gone";
    // An id that has been forgotten is answered with -2, while cancelling a known task gives 0.
    EXPECT_EQ(cancel(task), -2);
    const int64_t second = start(directOutbound().dump().c_str(), 3000);
    // Ids are not reused at once, so a stale id cannot reach the next task.
    EXPECT_NE(second, task);
    EXPECT_EQ(cancel(second), 0);
    forget(second);
}

// A node that accepts TCP and never answers the TLS handshake: the probe must still end
// near its time-out instead of holding the caller's worker.
TEST_F(ProbeTest, TrojanProbeEndsAtItsTimeoutWhenTheServerStaysSilent)
{
    // A bare listening socket stands in for the server, because an EchoServer would accept and
    // answer.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 8), 0); // the kernel completes connections; nobody accepts them
    // The address was bound with port 0; getsockname overwrites it with the port the kernel chose.
    socklen_t len = sizeof addr;
    getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    const json node = trojanOutbound(ntohs(addr.sin_port), "pw", "trojan.localhost", true);

    auto done = std::make_shared<std::promise<std::string>>();
    auto pingEx = core.fn<char* (*)(const char*, uint32_t)>("zyn_ping_ex");
    auto frs = core.fn<void (*)(char*)>("zyn_frs");
    // Detached and owning everything it uses, so a probe stuck past the test cannot touch it.
    std::thread([done, pingEx, frs, text = node.dump()] {
        char* p = pingEx(text.c_str(), 300);
        // The text is copied before frs releases the buffer, and a null result becomes an empty
        // string.
        done->set_value(p ? std::string(p) : std::string());
        frs(p);
    }).detach();
    auto result = done->get_future();
    // Ten seconds against a 300 ms time-out tells a hang from a slow machine; it does not measure
    // precision.
    const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::close(silent); // also releases a probe that is still stuck
    // Must come before result.get(), which would block for good if the probe never ended.
    ASSERT_TRUE(ended) << "zyn_ping_ex ignored its 300 ms time-out";
    const json r = json::parse(result.get());
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("timed out"), std::string::npos) << r.dump();
}

} // namespace
