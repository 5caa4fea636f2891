// The groups' exports driven through the core library loaded by path, as the client loads it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "child_process.h"
#include "core_library.h"
#include "devcore/groups/json/json_checks.h"
#include "temp_dir.h"

using devcore::Json;

namespace {

using JsonCall = char* (*)(const char*);
using JsonCall0 = char* (*)();
using IntCall = int32_t (*)(const char*);

// Calls the exports by name through function pointers, with JSON text going in and coming out, and
// checks return codes, replies and the last error. Each test gets its own temporary directory and
// a control file that scripts nothing until writeControl fills it. Most tests share the one
// library that core() loads, so state inside it outlives a test; the reload test instead loads it
// afresh in child processes, which share only files. Replies go through take(), and lastError() is
// read straight after the call that failed, before another can replace it.
class GroupsExportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makeTempDir("exports");
        control = dir + "/control.json";
        // The last argument replaces a value inherited from the environment, so a control file set
        // outside cannot script faults into these tests.
        setenv("ZYNCORE_CONTROL_FILE", control.c_str(), 1);
        writeControl(Json::object());
    }
    void TearDown() override
    {
        unsetenv("ZYNCORE_CONTROL_FILE");
        std::filesystem::remove_all(dir);
    }

    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the next export is called.
    void writeControl(const Json& exports) { std::ofstream(control) << Json { { "exports", exports } }.dump(); }

    static CoreLibrary& core()
    {
        // Loaded on first use and kept until the process ends. Bundles and health sequences
        // therefore carry over between tests, which is why the tests on the health wait start from
        // a baseline they read, not from zero.
        static CoreLibrary library(ZYNCORE_LIBRARY_PATH);
        return library;
    }

    Json callJson(const char* name, const std::string& request)
    {
        return Json::parse(core().take(core().fn<JsonCall>(name)(request.c_str())));
    }

    // Runs fn in a child process that loads the library afresh: a client's next start. The
    // child is waited for with a bound and killed when it overruns.
    static int inChild(const std::function<int(CoreLibrary&)>& fn)
    {
        testsupport::ChildProcess child([&] {
            CoreLibrary library(ZYNCORE_LIBRARY_PATH);
            return fn(library);
        });
        const auto status = child.wait(std::chrono::seconds(20));
        // A fatal assertion needs a void function, so the overrun is recorded as a plain failure
        // and the caller still gets an exit code to check.
        if (!status)
            ADD_FAILURE() << "the child process did not end within 20 s";
        return testsupport::ChildProcess::exitCode(status);
    }

    std::string dir;
    std::string control;
};

// The prefix and 64 hexadecimal digits, the length of a SHA-256 in hex: 7 + 64 = 71 characters.
const std::string kScope = "sha256:" + std::string(64, 'e');

std::string configure()
{
    // The scope_id and protocol_scope given here are repeated in the arm and ack requests below,
    // so change them together.
    return Json {
        { "schema_version", 1 }, { "contract", "host_replay@1" }, { "scope_id", kScope }, { "protocol_scope", "xray_outbound@1" },
        { "preflight_profile", "operator_default@1" }
    }.dump();
}

TEST_F(GroupsExportsTest, ArmedSwitchSurvivesTheEndOfTheClientAndIsDiscardedAtTheNextStart)
{
    // The child's memory is gone when it ends, so its reply comes back through a file in the
    // test's directory.
    const std::string out = dir + "/armed.json";
    // First run: configure, identity and arm, then the process ends without acknowledging.
    int first = inChild([&](CoreLibrary& lib) {
        lib.fn<int32_t (*)(const char*)>("zyn_setup")(dir.c_str());
        auto call = [&](const char* name, const std::string& req) { return Json::parse(lib.take(lib.fn<JsonCall>(name)(req.c_str()))); };
        // Separate exit codes tell the failing step apart: 1 for configure, 2 for arm.
        if (call("zyn_transactional_egress_configure", configure())["ok"] != true)
            return 1;
        // The fingerprint is asked from the library and not written out here, and arm must be
        // given the same one.
        std::string fp
            = call("zyn_transactional_egress_identity", R"({"t":"p0","k":"a4","a":"127.0.0.1","p":8388})")["result"]["config_fingerprint"];
        Json arm = call("zyn_transactional_egress_arm",
            Json { { "schema_version", 1 }, { "operation_id", "op-reload" }, { "scope_id", kScope },
                { "protocol_scope", "xray_outbound@1" }, { "config_fingerprint", fp } }
                .dump());
        std::ofstream(out) << arm.dump();
        return arm["ok"] == true ? 0 : 2;
    });
    ASSERT_EQ(first, 0);
    Json armed = Json::parse(std::ifstream(out));
    ASSERT_EQ(armed["result"]["status"], "armed") << armed.dump();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_TRUE(std::string(armed["result"]["config_fingerprint"]).rfind("hmac-sha256:", 0) == 0);
    int64_t gen = armed["result"]["generation_id"];

    // Next start: the core reports the prepared switch; discarding it makes the core clean.
    const std::string recovered = dir + "/recovered.json";
    int second = inChild([&](CoreLibrary& lib) {
        // The same directory as in the first run: it is what links this fresh library to the
        // switch armed there.
        lib.fn<int32_t (*)(const char*)>("zyn_setup")(dir.c_str());
        // The order matters: the first recovery must still see the prepared switch, the
        // acknowledgement settles it, and the second recovery shows that nothing is left.
        Json recovery = Json::parse(lib.take(lib.fn<JsonCall0>("zyn_transactional_egress_recovery")()));
        // The acknowledgement names the switch by the values of the first run: operation,
        // generation, fingerprint and both scopes.
        Json ack = Json::parse(lib.take(lib.fn<JsonCall>("zyn_transactional_egress_ack")(Json { { "schema_version", 1 },
            { "scope_id", kScope }, { "operation_id", "op-reload" }, { "generation_id", gen },
            { "config_fingerprint", armed["result"]["config_fingerprint"] }, { "protocol_scope", "xray_outbound@1" },
            { "disposition", "discarded" } }.dump()
                                                                                             .c_str())));
        Json after = Json::parse(lib.take(lib.fn<JsonCall0>("zyn_transactional_egress_recovery")()));
        // The three replies are stored in call order, which the indexes 0, 1 and 2 below rely on.
        std::ofstream(recovered) << Json::array({ recovery, ack, after }).dump();
        return 0;
    });
    ASSERT_EQ(second, 0);
    Json results = Json::parse(std::ifstream(recovered));
    EXPECT_EQ(results[0]["result"]["status"], "prepared") << results.dump();
    EXPECT_EQ(results[0]["result"]["operation_id"], "op-reload");
    EXPECT_EQ(results[0]["result"]["generation_id"], gen);
    EXPECT_EQ(results[0]["result"]["required_action"], "discard");
    EXPECT_EQ(results[1]["result"]["status"], "acknowledged");
    EXPECT_EQ(results[2]["result"]["status"], "clean");
}

TEST_F(GroupsExportsTest, TransportVerifyTakesABufferAndRefusesAFlippedByte)
{
    // The OpenSSL objects are held with their own free functions as deleters, so they are released
    // on each way out of the test.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen_init(kctx.get());
    EVP_PKEY_keygen(kctx.get(), &raw);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    // The fixed Ed25519 sizes: a raw public key of 32 bytes and a signature of 64.
    std::vector<unsigned char> pub(32), sig(64);
    size_t n = 32, m = 64;
    EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n);
    const std::string payload = R"({"schema":"api-transport@1","revision":1})";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; for the same reason the message is
    // signed in one call, not in updates.
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(md.get(), sig.data(), &m, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());

    auto verify = core().fn<int32_t (*)(const uint8_t*, size_t)>("zyn_api_transport_verify");
    auto ask = [&](const std::vector<unsigned char>& s) {
        // The byte vectors turn into JSON arrays of numbers, so key and signature travel as lists
        // of values from 0 to 255.
        std::string text = Json { { "key", pub }, { "payload", payload }, { "signature", s } }.dump();
        // Not NUL-terminated on purpose: the export reads exactly length bytes.
        std::vector<uint8_t> buffer(text.begin(), text.end());
        return verify(buffer.data(), buffer.size());
    };
    EXPECT_EQ(ask(sig), 1);
    // One bit of the last byte changes and the length stays 64, so the refusal must come from the
    // signature's value, not from its size.
    sig[63] ^= 0x20;
    EXPECT_EQ(ask(sig), 0);
}

// Runs the real behaviour first and scripts faults afterwards, because a script replaces the
// answer: activating "ks-9" gives 0 in the first half and -7 in the second.
TEST_F(GroupsExportsTest, KillSwitchBundleAndScriptedFaultsThroughTheExports)
{
    auto load = core().fn<IntCall>("zyn_bundle_load_many");
    auto activate = core().fn<IntCall>("zyn_bundle_activate");
    auto status = [&] { return Json::parse(core().take(core().fn<JsonCall0>("zyn_bundle_status")())); };
    ASSERT_EQ(
        load(
            R"([{"bundle_id":"ks-9","payload_kind":"kill_switch","sequence":4,"payload":{"engaged":true,"switch_id":"ks-9","scope":"global"}}])"),
        1);
    ASSERT_EQ(activate("ks-9"), 0);
    EXPECT_EQ(status()["kill_switch_engaged"], true);
    auto clear = core().fn<int32_t (*)(const char*, uint64_t)>("zyn_bundle_clear_remote_kill_switch");
    // Only the owner may clear the switch. Another id gets 1 and a last error that describes the
    // owner, here "ks-9" with sequence 4; the matching id and sequence then get 0.
    EXPECT_EQ(clear("ks-other", 1), 1);
    EXPECT_EQ(core().lastError(), R"(remote_kill_switch_owner:{"switch_id":"ks-9","sequence":4,"scope":"global"})");
    EXPECT_EQ(clear("ks-9", 4), 0);
    EXPECT_EQ(status()["kill_switch_engaged"], false);

    EXPECT_EQ(activate("never-loaded"), -1);
    EXPECT_EQ(core().lastError(), "bundle_activate:unknown_bundle");

    // Two shapes of script: "rc" with "last_error" for exports that return a number, "reply" for
    // those that return text. A string reply comes out as it stands, even when it is not JSON, and
    // a null one reads as "<null>" through take().
    writeControl({ { "zyn_bundle_activate", { { "rc", -7 }, { "last_error", "bundle_activate:scripted" } } },
        { "zyn_transactional_egress_recovery", { { "reply", "not json" } } }, { "zyn_bundle_status", { { "reply", nullptr } } } });
    EXPECT_EQ(activate("ks-9"), -7);
    EXPECT_EQ(core().lastError(), "bundle_activate:scripted");
    EXPECT_EQ(core().take(core().fn<JsonCall0>("zyn_transactional_egress_recovery")()), "not json");
    EXPECT_EQ(core().take(core().fn<JsonCall0>("zyn_bundle_status")()), "<null>");
}

// One scripted fault for each of several groups, so an export that ignores the control file shows
// up here. The arguments are mostly bare placeholders, since the scripted answer is expected
// whatever they hold.
TEST_F(GroupsExportsTest, EachGroupTakesItsScriptedFault)
{
    writeControl({ { "zyn_swap_outbounds", { { "rc", -1 }, { "last_error", "swap_outbounds:busy" } } },
        { "zyn_provider_v3_validate_response_v1", { { "reply", "not json" } } },
        { "zyn_provider_v3_select_v2", { { "reply", { { "decision", "blocked" }, { "reason_code", "scripted" } } } } },
        { "zyn_mirel_subscribe", { { "rc", -3 }, { "last_error", "mirel:scripted" } } }, { "zyn_api_transport_verify", { { "rc", 0 } } },
        { "zyn_tun_native_start", { { "rc", -5 }, { "last_error", "tun:scripted" } } } });
    EXPECT_EQ(core().fn<IntCall>("zyn_swap_outbounds")("{}"), -1);
    EXPECT_EQ(core().lastError(), "swap_outbounds:busy");
    auto validate = core().fn<char* (*)(const char*, int32_t, const char*, int32_t)>("zyn_provider_v3_validate_response_v1");
    EXPECT_EQ(core().take(validate("user.info", 200, R"({"c":0,"m":""})", 0)), "not json");
    auto select = core().fn<char* (*)(const char*, int32_t, uint64_t)>("zyn_provider_v3_select_v2");
    // A reply scripted as an object arrives as JSON text, unlike the string reply above.
    EXPECT_EQ(Json::parse(core().take(select("{}", 1, 0)))["reason_code"], "scripted");
    EXPECT_EQ(core().fn<IntCall>("zyn_mirel_subscribe")("{}"), -3);
    EXPECT_EQ(core().lastError(), "mirel:scripted");
    const std::string anything = "{}";
    EXPECT_EQ(core().fn<int32_t (*)(const uint8_t*, size_t)>("zyn_api_transport_verify")(
                  reinterpret_cast<const uint8_t*>(anything.data()), anything.size()),
        0);
    EXPECT_EQ(core().fn<IntCall>("zyn_tun_native_start")("[]"), -5);
    EXPECT_EQ(core().lastError(), "tun:scripted");

    // With the scripts gone, the same validate call gives its real decision, so a script has no
    // lasting effect on the loaded library.
    writeControl(Json::object());
    EXPECT_EQ(Json::parse(core().take(validate("user.info", 200, R"({"c":0,"m":""})", 0)))["decision"], "accept");
}

TEST_F(GroupsExportsTest, SimulatedTunHealthWaitWakesOnAScriptedFault)
{
    // Must come before zyn_begin: the refusal is the one given while no engine is running.
    EXPECT_EQ(core().fn<IntCall>("zyn_tun_native_start")("[]"), -1) << "no engine runs yet";
    ASSERT_EQ(core().fn<IntCall>("zyn_begin")(R"({"I":[],"O":[{"c":"b3","t":"p0"}]})"), 0) << core().lastError();
    ASSERT_EQ(core().fn<IntCall>("zyn_tun_native_start")(R"(["127.0.0.2"])"), 0) << core().lastError();
    auto wait = core().fn<uint64_t (*)(uint64_t, uint32_t)>("zyn_tun_health_wait");
    // A wait of zero milliseconds returns at once and so reads the current sequence.
    uint64_t baseline = wait(0, 0);
    EXPECT_EQ(wait(baseline, 50), baseline);
    // The wait starts first and the fault comes while it waits: it must return the next
    // sequence, which only the fault gives (a time-out returns the old one).
    auto waiting = std::async(std::launch::async, [&] { return wait(baseline, 20000); });
    // The fault is written while the other thread waits, with 20 s to spare. Starting from a
    // baseline of 3, say, the wait must give 4; a time-out would give 3 again.
    writeControl({ { "tun_data_plane", { { "state", "failed" }, { "error", "adapter lost" } } } });
    EXPECT_EQ(waiting.get(), baseline + 1) << "the fault ends the wait, not its time-out";
    EXPECT_EQ(wait(baseline + 1, 50), baseline + 1) << "the same scripted fault counts once";
    Json probe = Json::parse(core().take(core().fn<JsonCall0>("zyn_tun_probe")()));
    // A failed adapter still counts as started, so a new start stays barred until stop is called.
    EXPECT_EQ(probe["can_start"], false);
    core().fn<void (*)()>("zyn_tun_native_stop")();
    EXPECT_EQ(Json::parse(core().take(core().fn<JsonCall0>("zyn_tun_probe")()))["can_start"], true);

    // The adapter goes with the engine.
    ASSERT_EQ(core().fn<IntCall>("zyn_tun_native_start")("[]"), 0);
    // No stop is called this time: ending the engine alone must free the adapter for the next
    // start.
    core().fn<int32_t (*)()>("zyn_end")();
    EXPECT_EQ(Json::parse(core().take(core().fn<JsonCall0>("zyn_tun_probe")()))["can_start"], true);
}

// The calling thread's voluntary context switches so far: one for each time it slept.
long sleepsOfThisThread()
{
    // RUSAGE_THREAD leaves out the sleeps of other threads in the process, which would blur the
    // count.
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

TEST_F(GroupsExportsTest, SimulatedTunHealthWaitSleepsInSlicesOnlyWhileAControlFileMayScriptAFault)
{
    auto wait = core().fn<uint64_t (*)(uint64_t, uint32_t)>("zyn_tun_health_wait");
    const uint64_t baseline = wait(0, 0);

    long before = sleepsOfThisThread();
    EXPECT_EQ(wait(baseline, 350), baseline);
    // A wait of 350 ms in slices of 100 ms sleeps for 100, 100, 100 and 50 ms, hence at least 4
    // times.
    EXPECT_GE(sleepsOfThisThread() - before, 4) << "a control file is read every 100 ms of the wait";

    unsetenv("ZYNCORE_CONTROL_FILE");
    before = sleepsOfThisThread();
    EXPECT_EQ(wait(baseline, 350), baseline);
    // One sleep is expected; the second allows for a stray one, and the bound stays well below the
    // 4 of a sliced wait.
    EXPECT_LE(sleepsOfThisThread() - before, 2) << "without one the wait sleeps through to its time-out";
}

} // namespace

namespace {

TEST(GroupsVariant, LeftOutExportsAreAbsentAndTheRestStay)
{
    // RTLD_NOW resolves the functions the library needs while loading, so leaving out an export
    // that the rest depends on fails here. RTLD_LOCAL keeps its symbols from serving libraries
    // loaded later.
    void* partial = dlopen(ZYNCORE_PARTIAL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(partial, nullptr) << dlerror();
    EXPECT_NE(dlsym(partial, "zyn_tun_native_start"), nullptr);
    // Start is present and stop is not, so a single export can be left out of a group; the loop
    // below covers several left out together.
    EXPECT_EQ(dlsym(partial, "zyn_tun_native_stop"), nullptr);
    for (const char* name : { "zyn_mirel_subscribe", "zyn_mirel_status", "zyn_mirel_switch" })
        EXPECT_EQ(dlsym(partial, name), nullptr) << name;
    EXPECT_NE(dlsym(partial, "zyn_transactional_egress_arm"), nullptr);
}

} // namespace
