// Swaps, routing reloads, the transactional switch and the kill switch, each observed by a
// connection opened through the running core after the change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core_library.h"
#include "devcore/groups/json/json_checks.h"
#include "loopback_echo.h"
#include "temp_dir.h"

using devcore::Json;

namespace {

using IntCall = int32_t (*)(const char*);
using JsonCall = char* (*)(const char*);

// Runs the real core with a SOCKS listener and an echo server on loopback. Tests judge a change by
// echo(), which gives "ping" when a new connection gets through and an empty string when it
// doesn't.
class EngineEffectsTest : public ::testing::Test {
protected:
    static CoreLibrary& core()
    {
        static CoreLibrary library(ZYNCORE_LIBRARY_PATH);
        return library;
    }
    void SetUp() override { dir = makeTempDir("engine"); }
    void TearDown() override
    {
        // The library outlives the test, so the engine has to be stopped here or it would still be
        // running when the next test begins.
        core().fn<int32_t (*)()>("zyn_end")();
        std::filesystem::remove_all(dir);
    }
    // A SOCKS listener; the proxy outbound first blocks; direct and block are installed too.
    int begin(const Json& routing = Json::object())
    {
        // socks is 0 at the first start, which lets the system choose a free port. After a
        // successful start it holds that port, so a second begin in the same test asks for the
        // same one.
        Json config = { { "I", Json::array({ Json { { "t", "b1" }, { "c", "b1" }, { "p", socks } } }) },
            { "O",
                Json::array({ Json { { "c", "b4" }, { "t", "p0" } }, Json { { "c", "b3" }, { "t", "d0" } },
                    Json { { "c", "b4" }, { "t", "x0" } } }) } };
        // The routing section is left out altogether when none is given.
        if (!routing.empty())
            config["R"] = routing;
        const int rc = core().fn<IntCall>("zyn_begin")(config.dump().c_str());
        // The port is read only after a successful start, since a failed one has no listener to
        // report.
        if (rc == 0)
            socks = listenerPort();
        return rc;
    }
    // The inbound is configured with port 0; the capabilities report the port it got.
    static uint16_t listenerPort()
    {
        // The first entry is enough because the configurations here have a single inbound.
        const Json caps = Json::parse(core().take(core().fn<char* (*)()>("zyn_capabilities")()));
        return caps["inbound_family"]["active_listeners"][0]["port"].get<uint16_t>();
    }
    std::string echo() { return echoThroughSocks(socks, server.port(), "ping"); }
    Json callJson(const char* name, const std::string& request)
    {
        return Json::parse(core().take(core().fn<JsonCall>(name)(request.c_str())));
    }

    std::string dir;
    uint16_t socks = 0;
    EchoServer server;
};

// Swaps p0 from b4 to b3 and back, with a refused swap in between. The connection is blocked,
// passes, still passes after the refusal, and is blocked again.
TEST_F(EngineEffectsTest, SwappedProxyOutboundCarriesTheNextConnection)
{
    ASSERT_EQ(begin(), 0) << core().lastError();
    EXPECT_EQ(echo(), "") << "the proxy outbound blocks before the swap";
    auto swap = core().fn<IntCall>("zyn_swap_outbounds");
    // This call signals success by any value from zero up and refusal by -1, while the single form
    // below is expected to return exactly 0.
    EXPECT_GE(swap(R"({"schema_version":1,"outbounds":[{"c":"b3","t":"p0"}],"terminate_displaced":true})"), 0) << core().lastError();
    EXPECT_EQ(echo(), "ping");

    EXPECT_EQ(swap(R"({"schema_version":1,"outbounds":[{"c":"zz","t":"p0"}],"terminate_displaced":false})"), -1);
    // The error is read straight after the failed call, before another call into the core could
    // replace it.
    EXPECT_EQ(core().lastError(), "swap_outbounds:unsupported_kind");
    EXPECT_EQ(echo(), "ping") << "a refused swap leaves the outbound in place";

    auto single = core().fn<IntCall>("zyn_swap_outbound");
    EXPECT_EQ(single(R"({"c":"b4","t":"p0","connection_session_id":"sess-2"})"), 0) << core().lastError();
    EXPECT_EQ(echo(), "");
}

// Sends the same address first to d0, then to x0, then to d0 again from a file, reloading a
// running engine each time.
TEST_F(EngineEffectsTest, ReloadedRoutingDecidesTheNextConnection)
{
    ASSERT_EQ(
        begin(Json { { "ds", "as" }, { "rl", Json::array({ Json { { "tp", "f" }, { "ip", { "127.0.0.1/32" } }, { "ot", "d0" } } }) } }), 0)
        << core().lastError();
    EXPECT_EQ(echo(), "ping");
    auto reload = core().fn<IntCall>("zyn_reload_routing");
    ASSERT_EQ(reload(R"({"R":{"ds":"as","rl":[{"tp":"f","ip":["127.0.0.1/32"],"ot":"x0"}]}})"), 0) << core().lastError();
    EXPECT_EQ(echo(), "");
    // begin installs p0, d0 and x0 and no q7, so this rule has nowhere to go and the whole
    // candidate is refused.
    EXPECT_EQ(reload(R"({"R":{"ds":"as","rl":[{"tp":"f","ip":["127.0.0.1/32"],"ot":"q7"}]}})"), -1) << "a rule to no outbound";
    EXPECT_NE(core().lastError().find("reload_routing:"), std::string::npos);
    EXPECT_EQ(echo(), "") << "a rejected candidate keeps the live table";

    const std::string file = dir + "/routing.json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // core reads it.
    std::ofstream(file) << R"({"R":{"ds":"as","rl":[{"tp":"f","ip":["127.0.0.1/32"],"ot":"d0"}]}})";
    ASSERT_EQ(core().fn<IntCall>("zyn_reload_routing_file")(file.c_str()), 0) << core().lastError();
    EXPECT_EQ(echo(), "ping");
    Json caps = Json::parse(core().take(core().fn<char* (*)()>("zyn_capabilities")()));
    EXPECT_EQ(caps["routing"]["hot_reload_supported"], true);
    EXPECT_EQ(caps["routing"]["regex_supported"], true) << "the base's routing facts stay";
}

// Takes the transactional path through the exported functions with a live engine: only the switch
// changes what a new connection does, not the arming before it.
TEST_F(EngineEffectsTest, CommittedTransactionalSwitchCarriesTheNextConnection)
{
    // The core is given the test's own directory before the transactional calls, so the test
    // doesn't depend on an earlier run.
    ASSERT_EQ(core().fn<IntCall>("zyn_setup")(dir.c_str()), 0);
    ASSERT_EQ(begin(), 0) << core().lastError();
    const std::string scope = "sha256:" + std::string(64, '1');
    ASSERT_EQ(callJson("zyn_transactional_egress_configure",
                  Json { { "schema_version", 1 }, { "contract", "host_replay@1" }, { "scope_id", scope },
                      { "protocol_scope", "xray_outbound@1" }, { "preflight_profile", "operator_default@1" } }
                      .dump())["result"]["switch_ready"],
        true);
    const Json target = { { "c", "b3" }, { "t", "p0" } };
    // The fingerprint is taken without a session id; the switch passes one separately and still
    // matches what was armed.
    std::string fp = callJson("zyn_transactional_egress_identity", target.dump())["result"]["config_fingerprint"];
    Json armed = callJson("zyn_transactional_egress_arm",
        Json { { "schema_version", 1 }, { "operation_id", "op-live" }, { "scope_id", scope }, { "protocol_scope", "xray_outbound@1" },
            { "config_fingerprint", fp } }
            .dump());
    // The ack must return this generation, so it is kept from the arm reply.
    int64_t gen = armed["result"]["generation_id"];
    EXPECT_EQ(echo(), "") << "arming changes nothing yet";
    Json switched = callJson("zyn_transactional_egress_switch",
        Json { { "operation_id", "op-live" }, { "outbound", target }, { "connection_session_id", "sess-7" } }.dump());
    EXPECT_EQ(switched["result"]["status"], "committed") << switched.dump();
    EXPECT_EQ(echo(), "ping");
    Json acked = callJson("zyn_transactional_egress_ack",
        Json { { "schema_version", 1 }, { "scope_id", scope }, { "operation_id", "op-live" }, { "generation_id", gen },
            { "config_fingerprint", fp }, { "protocol_scope", "xray_outbound@1" }, { "disposition", "applied" } }
            .dump());
    EXPECT_EQ(acked["result"]["status"], "acknowledged");
    Json status = Json::parse(core().take(core().fn<char* (*)()>("zyn_runtime_status")()));
    EXPECT_EQ(status["tun_data_plane"]["simulated"], true);
}

TEST_F(EngineEffectsTest, BeginFileStartsTheEngineFromAConfigurationFile)
{
    const std::string file = dir + "/config.json";
    Json config = { { "I", Json::array({ Json { { "t", "b1" }, { "c", "b1" }, { "p", socks } } }) },
        { "O", Json::array({ Json { { "c", "b3" }, { "t", "p0" } } }) } };
    std::ofstream(file) << config.dump();
    auto beginFile = core().fn<IntCall>("zyn_begin_file");
    // A missing file is refused with -1 and doesn't keep the next call from starting the engine.
    EXPECT_EQ(beginFile((dir + "/missing.json").c_str()), -1);
    ASSERT_EQ(beginFile(file.c_str()), 0) << core().lastError();
    // This start bypasses begin(), so the port has to be fetched here; until then socks is still
    // 0.
    socks = listenerPort();
    EXPECT_EQ(echo(), "ping");
}

// Loads and activates a kill switch, sees the engine refuse to start, then clears it and starts
// the same configuration.
TEST_F(EngineEffectsTest, EngagedKillSwitchRefusesTheEngine)
{
    auto load = core().fn<IntCall>("zyn_bundle_load_many");
    ASSERT_EQ(
        load(
            R"([{"bundle_id":"ks-e","payload_kind":"kill_switch","sequence":2,"payload":{"engaged":true,"switch_id":"ks-e","scope":"global"}}])"),
        1);
    ASSERT_EQ(core().fn<IntCall>("zyn_bundle_activate")("ks-e"), 0);
    EXPECT_EQ(begin(), -1);
    EXPECT_NE(core().lastError().find("kill switch"), std::string::npos);
    // Clearing names the same id and sequence 2 that were loaded. It also matters to other tests,
    // since the core library is shared and would go on refusing to begin.
    ASSERT_EQ(core().fn<int32_t (*)(const char*, uint64_t)>("zyn_bundle_clear_remote_kill_switch")("ks-e", 2), 0);
    EXPECT_EQ(begin(), 0) << core().lastError();
}

} // namespace
