#include "core_library.h"
#include "loopback.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sys/wait.h>
#include <thread>

using nlohmann::json;
using namespace loopback;

namespace {

class CoreExportsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("ZYNCORE_CONTROL_FILE");
        core.end();
    }
    std::string oneSocksConfig(uint16_t port = 0) { return config({ { "b1", "b1", port } }, directOutbound()).dump(); }
    CoreLibrary core;
    TempDir dir;
};

TEST_F(CoreExportsTest, LifecycleFollowsBeginAndEnd)
{
    EXPECT_EQ(core.lifecycle(), 0);
    EXPECT_EQ(core.state(), 0);
    ASSERT_EQ(core.begin(oneSocksConfig()), 0) << core.lastError();
    const uint16_t port = core.listenerPort("b1");
    EXPECT_EQ(core.lifecycle(), 2);
    EXPECT_EQ(core.state(), 1);
    EXPECT_EQ(core.begin(oneSocksConfig()), -2) << "a second begin must be refused while running";
    EXPECT_NE(core.lastError().find("already running"), std::string::npos);
    EXPECT_EQ(core.end(), 0);
    EXPECT_EQ(core.lifecycle(), 0);
    EXPECT_EQ(core.state(), 0);
    EXPECT_LT(connectTo(port), 0) << "zyn_end must close the listener";
    EXPECT_EQ(core.end(), 0) << "stopping an idle core succeeds";
    const std::string log = core.text("zyn_qlog").value_or("");
    EXPECT_NE(log.find("engine started; b1@127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
    EXPECT_NE(log.find("engine stopped"), std::string::npos);
}

TEST_F(CoreExportsTest, SmallSettersKeepTheirValues)
{
    auto setUdp = core.fn<int32_t (*)(int32_t)>("zyn_set_udp_fail_loud");
    auto getUdp = core.fn<int32_t (*)()>("zyn_get_udp_fail_loud");
    EXPECT_EQ(setUdp(1), 0);
    EXPECT_EQ(getUdp(), 1);
    EXPECT_EQ(core.json("zyn_capabilities")["udp"]["fail_loud"], true);
    EXPECT_EQ(setUdp(0), 0);
    EXPECT_EQ(getUdp(), 0);
    auto fileLog = core.fn<int32_t (*)(int32_t)>("zyn_set_file_log_enabled");
    auto setCrashDir = core.fn<int32_t (*)(const char*)>("zyn_set_crash_dir");
    EXPECT_EQ(setCrashDir(nullptr), -1);
    EXPECT_EQ(setCrashDir((dir.path() / "crash").c_str()), 0);
    ASSERT_EQ(core.fn<int32_t (*)(const char*)>("zyn_setup")(dir.path().c_str()), 0);
    EXPECT_EQ(fileLog(1), 0);
    ASSERT_EQ(core.begin(oneSocksConfig()), 0);
    EXPECT_EQ(fileLog(0), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / "zyncore.log")) << "the core log file is written while enabled";
}

// The client falls back to the bundled, possibly read-only, data directory when its mirror
// fails; setup must still succeed there, with only file logging unavailable.
TEST_F(CoreExportsTest, SetupAcceptsADataDirectoryWithoutRoomForLogs)
{
    auto setup = core.fn<int32_t (*)(const char*)>("zyn_setup");
    auto fileLog = core.fn<int32_t (*)(int32_t)>("zyn_set_file_log_enabled");
    const std::filesystem::path bundled = dir.path() / "bundled";
    std::filesystem::create_directories(bundled);
    dir.write("bundled/logs", "a file where the log folder would go");
    EXPECT_EQ(setup(bundled.c_str()), 0) << core.lastError();
    EXPECT_EQ(fileLog(1), -1);
    EXPECT_NE(core.lastError().find("log folder"), std::string::npos) << core.lastError();
    dir.write("not-a-dir", "x");
    EXPECT_EQ(setup((dir.path() / "not-a-dir").c_str()), -1);
    EXPECT_NE(core.lastError().find("not-a-dir"), std::string::npos) << core.lastError();
    EXPECT_EQ(setup(dir.path().c_str()), 0) << core.lastError();
}

TEST_F(CoreExportsTest, AFailedEngineStopsServingWithoutAnEnd)
{
    auto fail = core.fn<int32_t (*)(const char*)>("zyn_debug_fail_engine");
    auto state = core.fn<int32_t (*)()>("zyn_state");
    auto lifecycle = core.fn<int32_t (*)()>("zyn_lifecycle_state");
    EXPECT_EQ(fail("nothing runs"), -1);
    ASSERT_EQ(core.begin(oneSocksConfig()), 0);
    EXPECT_EQ(state(), 1);
    EXPECT_EQ(fail("worker panicked"), 0);
    EXPECT_EQ(state(), 0);
    EXPECT_EQ(lifecycle(), 0);
    EXPECT_EQ(core.lastError(), "engine failed: worker panicked");
    // A new start works as after an end.
    EXPECT_EQ(core.begin(oneSocksConfig()), 0) << core.lastError();
}

// Killed by the given signal; under AddressSanitizer, which turns fatal signals into a report
// and exit code 1, a non-zero exit (clang says so through __has_feature, g++ through the macro).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_CORE_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VELMORA_CORE_TEST_ASAN)
#define VELMORA_CORE_TEST_ASAN 1
#endif
std::function<bool(int)> endedBy(int signal)
{
    return [signal](int status) {
#ifdef VELMORA_CORE_TEST_ASAN
        if (WIFEXITED(status))
            return WEXITSTATUS(status) != 0;
#endif
        return WIFSIGNALED(status) && WTERMSIG(status) == signal;
    };
}

TEST_F(CoreExportsTest, DebugTriggersEndTheProcessAbnormally)
{
    const auto crashDir = dir.path() / "dumps";
    ASSERT_EQ(core.fn<int32_t (*)(const char*)>("zyn_set_crash_dir")(crashDir.c_str()), 0);
    EXPECT_EXIT(core.fn<void (*)()>("zyn_debug_segfault")(), endedBy(SIGSEGV), "");
    EXPECT_EXIT(core.fn<void (*)()>("zyn_debug_divzero")(), endedBy(SIGFPE), "");
    EXPECT_EXIT(core.fn<void (*)()>("zyn_debug_panic")(), endedBy(SIGABRT), "");
    // One dump each, named as the client looks for them, saying what happened.
    std::map<std::string, int> byPrefix;
    for (const auto& entry : std::filesystem::directory_iterator(crashDir)) {
        const std::string name = entry.path().filename().string();
        ASSERT_TRUE(name.ends_with(".txt")) << name;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("backtrace:"), std::string::npos) << text;
        if (name.starts_with("kiln-panic-")) {
            byPrefix["kiln-panic-"] += 1;
            EXPECT_NE(text.find("zyncore panic"), std::string::npos) << text;
        } else if (name.starts_with("signal-crash-")) {
            byPrefix["signal-crash-"] += 1;
            EXPECT_TRUE(text.find("(SIGSEGV)") != std::string::npos || text.find("(SIGFPE)") != std::string::npos) << text;
        } else {
            ADD_FAILURE() << "unexpected dump " << name;
        }
    }
    EXPECT_EQ(byPrefix["kiln-panic-"], 1);
    EXPECT_EQ(byPrefix["signal-crash-"], 2);
}

struct BadConfig {
    const char* name;
    std::string text;
    int code;
    std::string errorPart;
};

TEST_F(CoreExportsTest, BadInputGivesNegativeCodeAndNamedError)
{
    // A port held by someone else makes the second listener fail; the first must be released.
    int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    uint16_t busyPort = 0;
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(busy, 1), 0);
        socklen_t len = sizeof a;
        getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
        busyPort = ntohs(a.sin_port);
    }
    json vmess = config({ { "b1", "b1", 0 } }, { { "c", "a1" }, { "s", json::object() } });
    json badTag = config(
        { { "b1", "b1", 0 } }, directOutbound(), json::array({ { { "tp", "f" }, { "do", { "domain:x.test" } }, { "ot", "p9" } } }));
    json badCipher = config({ { "b1", "b1", 0 } }, shadowsocksOutbound(1, "pw", "rc4-md5"));
    json loop = config({ { "b1", "b1", 0 } }, directOutbound());
    loop["O"][1]["proxySettings"] = { { "tag", "x0" } };
    loop["O"][2]["proxySettings"] = { { "tag", "d0" } };
    const size_t descriptorsBefore = openDescriptors();
    const std::vector<BadConfig> cases = {
        { "not json", "{", -1, "not valid JSON" },
        { "array", "[]", -1, "JSON object" },
        { "no inbounds", R"({"O":[{"c":"b3","t":"d0"}]})", -1, "inbound list" },
        { "unknown kind", vmess.dump(), -4, "\"a1\"" },
        { "unknown tag", badTag.dump(), -1, "p9" },
        { "bad cipher", badCipher.dump(), -4, "rc4-md5" },
        { "chain loop", loop.dump(), -1, "loop" },
        { "bad port", R"({"I":[{"t":"b1","c":"b1","p":70000}],"O":[{"c":"b3","t":"p0"}]})", -1, "port" },
        { "inbound kind", R"({"I":[{"t":"b9","c":"b9","p":1080}],"O":[{"c":"b3","t":"p0"}]})", -1, "\"b9\"" },
        { "bad regexp",
            config({ { "b1", "b1", 0 } }, directOutbound(), json::array({ { { "tp", "f" }, { "do", { "regexp:(" } }, { "ot", "d0" } } }))
                .dump(),
            -1, "regular expression" },
        { "busy port", config({ { "b1", "b1", 0 }, { "b2", "b2", busyPort } }, directOutbound()).dump(), -3, std::to_string(busyPort) },
    };
    // What a real core refuses instead of guessing.
    auto withProxy = [](const json& proxy) { return config({ { "b1", "b1", 0 } }, proxy).dump(); };
    auto withRule = [](const json& rule) {
        json r = rule;
        r["ot"] = "d0";
        return config({ { "b1", "b1", 0 } }, directOutbound(), json::array({ r })).dump();
    };
    json ssWs = shadowsocksOutbound(1, "pw", "aes-128-gcm");
    ssWs["ss"] = { { "n", "ws" }, { "ws", { { "path", "/" } } } };
    json ssTls = shadowsocksOutbound(1, "pw", "aes-128-gcm");
    ssTls["ss"] = { { "sc", "tls" }, { "ts", { { "sn", "x" } } } };
    json ssNoCipher = shadowsocksOutbound(1, "pw", "");
    ssNoCipher["s"].erase("m");
    json proxyNotObject = config({ { "b1", "b1", 0 } }, directOutbound());
    proxyNotObject["O"][0]["proxySettings"] = "d0";
    json proxyMissing = config({ { "b1", "b1", 0 } }, directOutbound());
    proxyMissing["O"][0]["proxySettings"] = { { "tag", "nowhere" } };
    json threeHops = config({ { "b1", "b1", 0 } }, directOutbound());
    threeHops["O"][0]["proxySettings"] = { { "tag", "d0" } };
    threeHops["O"][1]["proxySettings"] = { { "tag", "x0" } };
    json longChain = config({ { "b1", "b1", 0 } }, directOutbound());
    for (int i = 0; i < 12000; ++i)
        longChain["O"].push_back(
            { { "c", "b3" }, { "t", "h" + std::to_string(i) }, { "proxySettings", { { "tag", "h" + std::to_string(i + 1) } } } });
    longChain["O"].push_back({ { "c", "b3" }, { "t", "h12000" } });
    json sameTags = config({ { "b1", "b1", 0 }, { "b1", "b2", 0 } }, directOutbound());
    json numberTag = config({ { "b1", "b1", 0 } }, directOutbound());
    numberTag["I"][0]["t"] = 7;
    json badPolicy = config({ { "b1", "b1", 0 } }, directOutbound());
    badPolicy["P"]["ls"]["0"]["hs"] = -1;
    const std::vector<BadConfig> refusals = {
        { "proxySettings not an object", proxyNotObject.dump(), -1, "proxySettings" },
        { "proxySettings names a missing outbound", proxyMissing.dump(), -1, "nowhere" },
        { "chain of three outbounds", threeHops.dump(), -1, "chain of more than 2" },
        { "chain of 12,000 outbounds", longChain.dump(), -1, "chain of more than 2" },
        { "shadowsocks over websocket", withProxy(ssWs), -4, "shadowsocks" },
        { "shadowsocks with TLS", withProxy(ssTls), -4, "shadowsocks" },
        { "shadowsocks without a cipher", withProxy(ssNoCipher), -1, "cipher" },
        { "shadowsocks with an empty password", withProxy(shadowsocksOutbound(1, "", "aes-128-gcm")), -1, "password" },
        { "empty port rule", withRule({ { "p", "" } }), -1, "port" },
        { "reversed port range", withRule({ { "p", "443-80" } }), -1, "443-80" },
        { "negative CIDR prefix", withRule({ { "ip", { "10.0.0.0/-1" } } }), -1, "/-1" },
        { "unknown site category", withRule({ { "do", { "geosite:no-such-list" } } }), -1, "no-such-list" },
        { "unknown IP category", withRule({ { "ip", { "geoip:zz" } } }), -1, "zz" },
        { "duplicate inbound tags", sameTags.dump(), -1, "duplicate tag" },
        { "inbound tag that is not a text", numberTag.dump(), -1, "tag" },
        { "negative handshake time-out", badPolicy.dump(), -1, "hs" },
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core.begin(c.text), c.code);
        EXPECT_NE(core.lastError().find(c.errorPart), std::string::npos) << core.lastError();
        EXPECT_EQ(core.lifecycle(), 0);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core.begin(c.text), c.code);
        EXPECT_NE(core.lastError().find(c.errorPart), std::string::npos) << core.lastError();
        EXPECT_EQ(core.lifecycle(), 0);
    }
    EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a failed begin must not leak the listeners it opened";
    ::close(busy);
    auto beginNull = core.fn<int32_t (*)(const char*)>("zyn_begin");
    EXPECT_EQ(beginNull(nullptr), -5);
    EXPECT_NE(core.lastError().find("NULL"), std::string::npos);
    EXPECT_EQ(core.fn<int32_t (*)(const char*)>("zyn_setup")(nullptr), -1);
    const std::string file = dir.write("plain-file", "x");
    EXPECT_EQ(core.fn<int32_t (*)(const char*)>("zyn_setup")(file.c_str()), -1);
    EXPECT_NE(core.lastError().find("cannot use data directory"), std::string::npos);
    EXPECT_EQ(core.fn<int32_t (*)(const char*)>("zyn_setup")((dir.path() / "new").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "new" / "logs"));
    EXPECT_EQ(core.fn<int32_t (*)(const char*)>("zyn_setup")(dir.path().c_str()), 0);
}

TEST_F(CoreExportsTest, DocumentsDescribeTheRunningCore)
{
    ASSERT_EQ(core.begin(config({ { "b1", "mixed", 0 } }, directOutbound()).dump()), 0) << core.lastError();
    json caps = core.json("zyn_capabilities");
    EXPECT_EQ(caps["routing"]["schema_version"], 1);
    EXPECT_EQ(caps["routing"]["regex_supported"], true);
    EXPECT_EQ(caps["mixed_inbound_supported"], true);
    ASSERT_EQ(caps["inbound_family"]["active_listeners"].size(), 1u);
    EXPECT_GT(caps["inbound_family"]["active_listeners"][0]["port"].get<int>(), 0) << "port 0 reports the port the kernel gave";
    EXPECT_EQ(caps["inbound_family"]["active_listeners"][0]["tag"], "b1");
    EXPECT_EQ(caps["cored"]["embedded_supported"], true);
    // The client checks the geo blocks for the categories and countries its rules name.
    const json& geoIp = caps["geo"]["ip"];
    ASSERT_TRUE(geoIp["available_countries"].is_array()) << caps["geo"].dump();
    EXPECT_EQ(geoIp["available_countries"].size(), geoIp["country_count"].get<size_t>());
    EXPECT_NE(
        std::find(geoIp["available_countries"].begin(), geoIp["available_countries"].end(), "cn"), geoIp["available_countries"].end());
    json status = core.json("zyn_runtime_status");
    EXPECT_EQ(status["contract_version"], 3);
    EXPECT_EQ(status["lifecycle_state"], 2);
    EXPECT_EQ(status["tun_data_plane"]["simulated"], true);
    EXPECT_EQ(core.text("zyn_ver").value_or(""), caps["core_version"].get<std::string>());
    // Releasing a text twice, or a pointer the core never gave, is ignored instead of
    // corrupting the heap.
    auto frs = core.fn<void (*)(char*)>("zyn_frs");
    char* v = core.fn<char* (*)()>("zyn_ver")();
    frs(v);
    frs(v);
    char foreign[] = "not from the core";
    frs(foreign);
    frs(nullptr);
    EXPECT_NE(core.text("zyn_qlog").value_or("").find("not an outstanding core text"), std::string::npos);
}

TEST_F(CoreExportsTest, ControlFileScriptsCodesErrorsAndDocuments)
{
    const std::string control = dir.write("control.json",
        json { { "exports",
                   { { "zyn_begin", { { "rc", -42 }, { "last_error", "scripted start failure" } } },
                       { "zyn_lifecycle_state", { { "rc", 7 } } } } },
            { "capabilities_text", "not json at all" }, { "runtime_status", { { "contract_version", 2 } } }, { "version", nullptr } }
            .dump());
    setenv("ZYNCORE_CONTROL_FILE", control.c_str(), 1);
    EXPECT_EQ(core.begin(oneSocksConfig()), -42);
    EXPECT_EQ(core.lastError(), "scripted start failure");
    EXPECT_EQ(core.lifecycle(), 7);
    EXPECT_EQ(core.text("zyn_capabilities").value_or(""), "not json at all");
    EXPECT_EQ(core.json("zyn_runtime_status"), (json { { "contract_version", 2 } }));
    EXPECT_FALSE(core.text("zyn_ver").has_value()) << "a null version is a null pointer";
    unsetenv("ZYNCORE_CONTROL_FILE");
    EXPECT_EQ(core.lifecycle(), 0);
}

TEST_F(CoreExportsTest, ScriptedHangOfEndKeepsTheCoreStoppingUntilReleased)
{
    ASSERT_EQ(core.begin(oneSocksConfig()), 0) << core.lastError();
    const std::string control = dir.write("control.json", R"({"exports":{"zyn_end":{"hang":true}}})");
    setenv("ZYNCORE_CONTROL_FILE", control.c_str(), 1);
    std::atomic<int> rc { 99 };
    std::thread stopper([&] { rc = core.end(); });
    ASSERT_TRUE(waitUntil([&] { return core.lifecycle() == 3; })) << "a hanging stop is transitional";
    EXPECT_EQ(rc.load(), 99) << "zyn_end returned although the control file holds it";
    EXPECT_EQ(core.state(), 0);
    dir.write("control.json", R"({"exports":{}})");
    stopper.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(core.lifecycle(), 0);
}

TEST_F(CoreExportsTest, SecondHandleFromAnotherThreadSeesTheSameState)
{
    ASSERT_EQ(core.begin(oneSocksConfig()), 0) << core.lastError();
    int seen = -1;
    std::thread([&] {
        CoreLibrary again; // a worker opening the library by path
        seen = again.lifecycle();
        again.end();
    }).join();
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(core.lifecycle(), 0);
}

TEST_F(CoreExportsTest, ActiveOutboundAndSessionTerminationSelfTests)
{
    auto setActive = core.fn<int32_t (*)(const char*)>("zyn_set_active_outbound");
    auto terminate = core.fn<int32_t (*)(const char*)>("zyn_terminate_outbound_sessions");
    EXPECT_EQ(terminate("__zyn_self_test_session_term_sentinel_v292"), -1) << "not running";
    ASSERT_EQ(core.begin(oneSocksConfig()), 0) << core.lastError();
    EXPECT_NE(setActive("__zyn_self_test_unloaded_tag_sentinel__do_not_use__v291"), 0);
    std::string err = core.lastError();
    for (auto& c : err)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(err.find("not found") != std::string::npos || err.find("outboundmanager") != std::string::npos) << err;
    EXPECT_EQ(setActive("d0"), 0);
    EXPECT_EQ(terminate("__zyn_self_test_session_term_sentinel_v292"), 0);
    EXPECT_EQ(core.fn<int32_t (*)()>("zyn_cored_listening_port")(), -1);
}

TEST_F(CoreExportsTest, VariantsLeaveOutTheirExports)
{
    const std::string dir = ZYNCORE_VARIANT_DIR;
    CoreLibrary noQlog(dir + "/libzyncore_no_qlog.so");
    EXPECT_FALSE(noQlog.has("zyn_qlog"));
    EXPECT_TRUE(noQlog.has("zyn_begin"));
    CoreLibrary partial(dir + "/libzyncore_partial_udp.so");
    EXPECT_TRUE(partial.has("zyn_set_udp_fail_loud"));
    EXPECT_FALSE(partial.has("zyn_get_udp_fail_loud"));
    CoreLibrary sentinel(dir + "/libzyncore_sentinel.so");
    EXPECT_EQ(
        sentinel.fn<int32_t (*)(const char*)>("zyn_set_active_outbound")("__zyn_self_test_unloaded_tag_sentinel__do_not_use__v291"), 0);
    EXPECT_TRUE(core.has("zyn_qlog"));
    EXPECT_TRUE(core.has("zyn_get_udp_fail_loud"));
}

TEST_F(CoreExportsTest, PendingFlowsStayUntilTheirRevisionIsAcknowledged)
{
    EchoServer echo;
    ASSERT_EQ(core.begin(oneSocksConfig()), 0) << core.lastError();
    int fd = socksConnect(core.listenerPort("b1"), "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "hello");
    EXPECT_EQ(readN(fd, 5), "hello");
    ::shutdown(fd, SHUT_WR);
    readUntilClose(fd);
    ::close(fd);
    auto pending = [&] { return json::parse(*core.take(core.fn<char* (*)(uint32_t)>("zyn_query_pending_flows")(500)))["flows"]; };
    ASSERT_TRUE(waitUntil([&] { return !pending().empty() && pending()[0]["state"] == "closed"; }));
    json flow = pending()[0];
    EXPECT_EQ(flow["record_revision"], 2);
    auto ack = core.fn<int32_t (*)(const char*)>("zyn_acknowledge_uploaded_flows");
    EXPECT_EQ(ack("not json"), -1);
    EXPECT_EQ(ack(R"(["nohex:1"])"), -1);
    EXPECT_EQ(ack(json::array({ flow["flow_id"].get<std::string>() + ":1" }).dump().c_str()), 1);
    EXPECT_EQ(pending().size(), 1u) << "revision 2 is still pending";
    EXPECT_EQ(ack(json::array({ { { "flow_id", flow["flow_id"] }, { "record_revision", 2 } } }).dump().c_str()), 1);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(core.recentFlows()["flows"].size(), 1u) << "acknowledged records stay in the recent list";
}

// The client's uploader takes only close summaries (it skips records without close_unix_ms)
// and stamps them with the session the configuration named.
TEST_F(CoreExportsTest, PendingFlowsAreCloseSummariesOfTheSession)
{
    EchoServer echo;
    json doc = config({ { "b1", "b1", 0 } }, directOutbound());
    doc["observability"] = { { "connection_session_id", "sess-42" } };
    ASSERT_EQ(core.begin(doc.dump()), 0) << core.lastError();
    const uint16_t port = core.listenerPort("b1");
    auto pending = [&] { return json::parse(*core.take(core.fn<char* (*)(uint32_t)>("zyn_query_pending_flows")(500))); };
    int fd = socksConnect(port, "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "hello");
    EXPECT_EQ(readN(fd, 5), "hello");
    EXPECT_TRUE(pending()["flows"].empty()) << "an open connection has no summary yet: " << pending().dump();
    EXPECT_EQ(pending()["pending"], 0);
    ::shutdown(fd, SHUT_WR);
    readUntilClose(fd);
    ::close(fd);
    ASSERT_TRUE(waitUntil([&] { return !pending()["flows"].empty(); }));
    json doc2 = pending();
    EXPECT_EQ(doc2["pending"], 1);
    EXPECT_EQ(doc2["dropped"], 0);
    json flow = doc2["flows"][0];
    ASSERT_TRUE(flow.contains("close_unix_ms")) << flow.dump();
    EXPECT_GT(flow["close_unix_ms"].get<int64_t>(), 0);
    EXPECT_EQ(flow["bytes_up"], 5);
    EXPECT_EQ(flow["bytes_down"], 5);
    EXPECT_EQ(flow["close_reason"], "closed");
    EXPECT_GE(flow["duration_ms"].get<int64_t>(), 0);
    EXPECT_EQ(flow["outbound_tag"], "p0");
    EXPECT_EQ(flow["connection_session_id"], "sess-42");
}

} // namespace

namespace {

TEST_F(CoreExportsTest, TheControlFileScriptsALaneBlackholeAndTheFlowList)
{
    json doc = config({ { "b1", "b1", 0 } }, shadowsocksOutbound(9, "pw", "aes-256-gcm"));
    json pub = shadowsocksOutbound(10, "pw", "aes-256-gcm");
    pub["t"] = "p2";
    doc["O"].push_back(pub);
    ASSERT_EQ(core.begin(doc.dump()), 0) << core.lastError();
    auto egress
        = [this](const char* tag) { return nlohmann::json::parse(*core.take(core.fn<char* (*)(const char*)>("zyn_egress_traffic")(tag))); };
    const json before = egress("p2");
    EXPECT_EQ(before["upload_bytes"], 0);
    const std::string control = dir.write("control.json",
        json { { "egress_traffic_tags",
                   { { "p2", { { "while_dialing", "127.0.0.1:10" }, { "upload_bytes_per_read", 4096 }, { "freeze_download", true } } },
                       { "proxy", { { "while_dialing", "127.0.0.1:99" }, { "upload_bytes_per_read", 4096 } } } } },
            { "recent_flows", { { "flows", json::array({ { { "flow_id", "f1" } } }) } } } }
            .dump());
    setenv("ZYNCORE_CONTROL_FILE", control.c_str(), 1);
    // The scripted lane sends 4096 more bytes at every read and receives nothing; the other
    // dials another server than its script names and keeps its real counters.
    EXPECT_EQ(egress("p2")["upload_bytes"], 0);
    EXPECT_EQ(egress("p2")["upload_bytes"], 4096);
    const json third = egress("p2");
    EXPECT_EQ(third["upload_bytes"], 8192);
    EXPECT_EQ(third["download_bytes"], before["download_bytes"]);
    EXPECT_EQ(egress("proxy")["upload_bytes"], 0);
    EXPECT_EQ(core.recentFlows(200)["flows"][0]["flow_id"], "f1");

    // The swap replaces the outbound in the running engine: the script no longer applies.
    json moved = shadowsocksOutbound(11, "pw", "aes-256-gcm");
    moved["t"] = "p2";
    const json request = { { "schema_version", 1 }, { "outbounds", json::array({ moved }) }, { "terminate_displaced", false } };
    EXPECT_EQ(core.fn<int32_t (*)(const char*)>("zyn_swap_outbounds")(request.dump().c_str()), 0) << core.lastError();
    EXPECT_EQ(egress("p2")["upload_bytes"], 0);
}

} // namespace
