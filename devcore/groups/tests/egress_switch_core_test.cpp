/*
 * Drives EgressSwitchCore in process against a fake engine host and a temporary state directory,
 * and checks its JSON replies. An operation runs through configure, which sets the scope,
 * identity, which turns an outbound into a fingerprint, arm, which ties an operation id to that
 * fingerprint and hands out a generation, then switchEgress and ack. Recovery tells at any point
 * which operation is open and what has to be done about it. The open operation is kept in the
 * directory, so a second instance over the same path stands in for a restart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "devcore/groups/egress/egress_switch_core.h"
#include "fake_engine_host.h"
#include "temp_dir.h"

using devcore::EgressSwitchCore;
using devcore::Json;

namespace {

// Both scopes have the same form and differ only in their digits, so a refusal of the second is
// about which scope it is and not about its format.
const std::string kScope = "sha256:" + std::string(64, 'a');
const std::string kOtherScope = "sha256:" + std::string(64, 'b');

// Holds the directory, the fake host and the hostPresent flag that cores from makeCore share.
// Those cores reach them through callbacks that capture the fixture, so they must not outlive it.
class EgressSwitchCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makeTempDir("egress");
        // The starting proxy has another address than target() and no port, so the two have
        // different fingerprints and a swap shows up in the host.
        host.outbounds["proxy"] = Json { { "t", "p0" }, { "k", "a4" }, { "a", "10.0.0.1" } };
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::unique_ptr<EgressSwitchCore> makeCore()
    {
        // The callbacks look at the fixture when they are called, so a test can take the engine
        // away from an existing core by clearing hostPresent.
        return std::make_unique<EgressSwitchCore>([this] { return dir; }, [this] { return hostPresent ? &host : nullptr; });
    }

    static std::string configureRequest(const std::string& scope)
    {
        return Json {
            { "schema_version", 1 }, { "contract", "host_replay@1" }, { "scope_id", scope }, { "protocol_scope", "xray_outbound@1" },
            { "preflight_profile", "operator_default@1" }
        }.dump();
    }
    // The scope defaults to the one the tests configure; only the scope mismatch case passes
    // another.
    static std::string armRequest(const std::string& op, const std::string& fp, const std::string& scope = kScope)
    {
        return Json {
            { "schema_version", 1 }, { "operation_id", op }, { "scope_id", scope }, { "protocol_scope", "xray_outbound@1" },
            { "config_fingerprint", fp }
        }.dump();
    }
    // An ack must repeat the scope, operation, generation and fingerprint of the open operation;
    // the disposition says whether it is closed as applied or discarded.
    static std::string ackRequest(const std::string& op, int64_t gen, const std::string& fp, const char* disposition)
    {
        return Json {
            { "schema_version", 1 }, { "scope_id", kScope }, { "operation_id", op }, { "generation_id", gen }, { "config_fingerprint", fp },
            { "protocol_scope", "xray_outbound@1" }, { "disposition", disposition }
        }.dump();
    }
    static Json target() { return Json { { "t", "p0" }, { "k", "a4" }, { "a", "10.0.0.2" }, { "p", 8388 } }; }

    // The fingerprint comes from the core under test rather than from a constant, because it is
    // keyed and the key belongs to the state directory.
    std::string fingerprint(EgressSwitchCore& core, const Json& outbound)
    {
        Json reply = core.identity(outbound.dump());
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply["result"]["config_fingerprint"];
    }

    std::string dir;
    FakeEngineHost host;
    bool hostPresent = true;
};

// Walks one operation from configure to a clean state, with repeated and ill-timed calls in
// between to show that they don't disturb it.
TEST_F(EgressSwitchCoreTest, FullSwitchCommitsSwapsTheProxyAndAckReturnsToClean)
{
    auto core = makeCore();
    Json configured = core->configure(configureRequest(kScope));
    ASSERT_EQ(configured["ok"], true) << configured.dump();
    // The parentheses around the expected value are needed: the preprocessor would otherwise split
    // the macro's arguments at the commas inside the braces.
    EXPECT_EQ(configured["result"],
        (Json { { "status", "configured" }, { "contract", "host_replay@1" }, { "protocol_scope", "xray_outbound@1" },
            { "switch_ready", true }, { "recovery_required", false } }));

    Json identity = core->identity(target().dump());
    ASSERT_TRUE(devcore::hasExactKeys(identity["result"], { "schema_version", "protocol_scope", "config_fingerprint" }));
    std::string fp = identity["result"]["config_fingerprint"];
    EXPECT_TRUE(std::regex_match(fp, std::regex("^hmac-sha256:[0-9a-f]{64}$"))) << fp;
    // Key order and the session id do not change what is dialled.
    Json reordered = Json { { "p", 8388 }, { "a", "10.0.0.2" }, { "k", "a4" }, { "t", "p0" }, { "connection_session_id", "s1" } };
    EXPECT_EQ(fingerprint(*core, reordered), fp);
    EXPECT_NE(fingerprint(*core, host.outbounds["proxy"]), fp);

    Json armed = core->arm(armRequest("op-1", fp));
    ASSERT_EQ(armed["ok"], true) << armed.dump();
    EXPECT_EQ(armed["result"]["status"], "armed");
    int64_t gen = armed["result"]["generation_id"];
    EXPECT_GE(gen, 1);
    // Arming again with the same operation and fingerprint is harmless and only reports the state.
    // What arm calls armed, recovery calls prepared.
    EXPECT_EQ(core->arm(armRequest("op-1", fp))["result"]["status"], "already_armed");
    EXPECT_EQ(core->recovery()["result"]["status"], "prepared");

    // The session id travels beside the outbound, not in it. The core adds it to what it installs,
    // as the host check below shows, while the fingerprint still matches the armed one.
    Json switched
        = core->switchEgress(Json { { "operation_id", "op-1" }, { "outbound", target() }, { "connection_session_id", "sess-9" } }.dump());
    EXPECT_EQ(switched,
        (Json { { "ok", true }, { "result", { { "status", "committed" }, { "operation_id", "op-1" }, { "generation_id", gen } } } }));
    EXPECT_EQ(host.outbounds["proxy"]["a"], "10.0.0.2");
    EXPECT_EQ(host.outbounds["proxy"]["connection_session_id"], "sess-9");
    EXPECT_FALSE(host.lastTerminate) << "existing flows are kept";

    Json recovery = core->recovery();
    EXPECT_EQ(recovery["result"]["status"], "committed");
    // After a commit the open step is replay, where a merely armed operation asks for discard.
    EXPECT_EQ(recovery["result"]["required_action"], "replay");
    EXPECT_EQ(core->arm(armRequest("op-1", fp))["result"]["status"], "already_committed");

    // The disposition has to fit the phase: a committed switch can't be discarded. The refusal
    // leaves the operation open, so the applied ack that follows still succeeds.
    EXPECT_EQ(core->ack(ackRequest("op-1", gen, fp, "discarded"))["error_code"], "invalid_lifecycle");
    Json acked = core->ack(ackRequest("op-1", gen, fp, "applied"));
    EXPECT_EQ(acked,
        (Json { { "ok", true }, { "result", { { "status", "acknowledged" }, { "operation_id", "op-1" }, { "generation_id", gen } } } }));
    EXPECT_EQ(core->recovery()["result"], (Json { { "status", "clean" }, { "switch_ready", true } }));

    // Generations keep increasing across operations.
    Json next = core->arm(armRequest("op-2", fp));
    // Closing an operation doesn't restart the count, so an ack carrying the generation of op-1
    // can't pass for op-2.
    EXPECT_GT(next["result"]["generation_id"].get<int64_t>(), gen);
}

// Arms in one instance, lets it go out of scope and continues in a second one, which has only the
// directory to learn from.
TEST_F(EgressSwitchCoreTest, StateSurvivesANewInstanceOverTheSameDirectory)
{
    std::string fp;
    int64_t gen = 0;
    {
        auto core = makeCore();
        core->configure(configureRequest(kScope));
        fp = fingerprint(*core, target());
        gen = core->arm(armRequest("op-7", fp))["result"]["generation_id"];
    }
    auto later = makeCore();
    // Recovery is asked before configure on purpose: the stored record alone must supply the
    // scope, operation, generation and fingerprint.
    Json recovery = later->recovery();
    EXPECT_EQ(recovery,
        (Json { { "ok", true },
            { "result",
                { { "status", "prepared" }, { "scope_id", kScope }, { "operation_id", "op-7" }, { "generation_id", gen },
                    { "config_fingerprint", fp }, { "protocol_scope", "xray_outbound@1" }, { "required_action", "discard" } } } }));
    Json configured = later->configure(configureRequest(kScope));
    // Configure succeeds with an operation still open, but reports that switching isn't ready
    // until it is closed.
    EXPECT_EQ(configured["result"]["recovery_required"], true);
    EXPECT_EQ(configured["result"]["switch_ready"], false);
    // The fingerprint key persists too, so a replayed identity matches the stored switch.
    EXPECT_EQ(fingerprint(*later, target()), fp);
    // One operation at a time: op-8 is refused while op-7 is open, even with the same fingerprint.
    EXPECT_EQ(later->arm(armRequest("op-8", fp))["error_code"], "recovery_required");
    EXPECT_EQ(later->ack(ackRequest("op-7", gen, fp, "discarded"))["result"]["status"], "acknowledged");
    // A third instance sees the clean state, so the ack was written to disk and not just noted in
    // memory.
    EXPECT_EQ(makeCore()->recovery()["result"]["status"], "clean");
}

// Each request is well formed apart from the one thing under test, so the code in the reply points
// at that cause.
TEST_F(EgressSwitchCoreTest, RefusalsCarryTheirManagementCodes)
{
    auto core = makeCore();
    // The fingerprint has a valid form, so the refusal comes from arming before configure.
    EXPECT_EQ(core->arm(armRequest("op-1", "hmac-sha256:" + std::string(64, 'c')))["error_code"], "invalid_lifecycle");
    EXPECT_EQ(core->configure("{not json")["error_code"], "invalid_request");
    Json wrongScope = Json::parse(configureRequest(kScope));
    wrongScope["protocol_scope"] = "other@1";
    EXPECT_EQ(core->configure(wrongScope.dump())["error_code"], "unsupported_protocol_scope");
    core->configure(configureRequest(kScope));
    std::string fp = fingerprint(*core, target());

    // The cases are another scope, an operation id with a space in it, and a fingerprint in
    // upper-case hex, where only lower case is accepted.
    struct Case {
        std::string request;
        const char* code;
    } cases[] = {
        { armRequest("op-1", fp, kOtherScope), "scope_mismatch" },
        { armRequest("bad id", fp), "invalid_request" },
        { armRequest("op-1", "hmac-sha256:" + std::string(64, 'C')), "invalid_request" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(core->arm(c.request)["error_code"], c.code) << c.request;

    int64_t gen = core->arm(armRequest("op-1", fp))["result"]["generation_id"];
    // An operation id is bound to its first fingerprint; using it again with another is an error
    // and not a new arming.
    EXPECT_EQ(core->arm(armRequest("op-1", "hmac-sha256:" + std::string(64, 'd')))["error_code"], "fingerprint_mismatch");
    EXPECT_EQ(core->switchEgress(Json { { "operation_id", "op-2" }, { "outbound", target() } }.dump())["error_code"], "not_armed");
    // Unknown keys are refused rather than ignored.
    EXPECT_EQ(core->switchEgress(Json { { "operation_id", "op-1" }, { "outbound", target() }, { "extra", 1 } }.dump())["error_code"],
        "invalid_request");
    EXPECT_EQ(core->ack(ackRequest("op-1", gen + 1, fp, "discarded"))["error_code"], "generation_mismatch");
    // The counterpart of the committed case: an operation that was only armed can't be closed as
    // applied.
    EXPECT_EQ(core->ack(ackRequest("op-1", gen, fp, "applied"))["error_code"], "invalid_lifecycle");
    // Both inputs are valid JSON of the wrong shape. An error reply has exactly these three keys,
    // so callers must not expect a result in it.
    for (const auto& reply : { core->arm("[]"), core->ack("{}") }) {
        EXPECT_TRUE(devcore::hasExactKeys(reply, { "ok", "error_code", "error" })) << reply.dump();
        EXPECT_TRUE(reply["error"].is_string());
    }
}

// Makes three failing attempts under a single arming; none of them uses it up, and a discard
// closes it at the end.
TEST_F(EgressSwitchCoreTest, SwitchOutcomesFollowTheEngineAndTheArmedOutbound)
{
    auto core = makeCore();
    core->configure(configureRequest(kScope));
    std::string fp = fingerprint(*core, target());
    int64_t gen = core->arm(armRequest("op-1", fp))["result"]["generation_id"];
    const std::string request = Json { { "operation_id", "op-1" }, { "outbound", target() } }.dump();

    Json other = target();
    other["a"] = "10.9.9.9";
    Json mismatch = core->switchEgress(Json { { "operation_id", "op-1" }, { "outbound", other } }.dump());
    EXPECT_EQ(mismatch["ok"], false);
    EXPECT_EQ(mismatch["result"]["status"], "failed");
    EXPECT_FALSE(mismatch["error"].get<std::string>().empty());
    // No call reached the host, so the outbound is compared with the armed fingerprint before the
    // engine is touched.
    EXPECT_EQ(host.replaceCalls, 0);

    hostPresent = false;
    Json noEngine = core->switchEgress(request);
    EXPECT_EQ(noEngine["result"]["status"], "data_plane_unavailable");
    EXPECT_EQ(noEngine["ok"], false);
    hostPresent = true;

    host.refuseWith = "unsupported_kind";
    EXPECT_EQ(core->switchEgress(request)["result"]["status"], "failed");
    EXPECT_EQ(core->recovery()["result"]["status"], "prepared") << "a failed switch stays armed until discarded";
    EXPECT_EQ(core->ack(ackRequest("op-1", gen, fp, "discarded"))["ok"], true);
}

// Passes a scripted outcome to switchEgress and checks the reply, the host, the running instance
// and a restarted one against it.
TEST_F(EgressSwitchCoreTest, ScriptedOutcomesAnswerTheirStatusAndLeaveTheSwitchAsTheyClaim)
{
    struct Case {
        const char* outcome;
        bool ok;
        bool carriesError;
        int replaceCalls;
        const char* phaseAfter; // recovery right after the switch
        const char* phaseOnRestart; // recovery of a new instance over the same directory
    };
    // The last row is the one where memory and disk part: the engine is swapped once and the reply
    // is ok but carries an error. The running instance says committed, while a new one reads the
    // older prepared record. The superseded row is ok without any swap.
    const Case cases[] = {
        { "failed", false, true, 0, "prepared", "prepared" },
        { "superseded", true, false, 0, "prepared", "prepared" },
        { "data_plane_unavailable", false, true, 0, "prepared", "prepared" },
        { "committed_but_not_persisted", true, true, 1, "committed", "prepared" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        // An empty directory for each case keeps the operation left open by the previous one from
        // blocking the next arm.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // The host is shared by all the cases, so its call count has to start again.
        host.replaceCalls = 0;
        auto core = makeCore();
        core->configure(configureRequest(kScope));
        std::string fp = fingerprint(*core, target());
        ASSERT_EQ(core->arm(armRequest("op-1", fp))["result"]["status"], "armed");
        Json reply = core->switchEgress(Json { { "operation_id", "op-1" }, { "outbound", target() } }.dump(), std::string(c.outcome));
        EXPECT_EQ(reply["result"]["status"], c.outcome);
        EXPECT_EQ(reply["ok"], c.ok);
        EXPECT_EQ(reply.contains("error"), c.carriesError) << reply.dump();
        EXPECT_EQ(host.replaceCalls, c.replaceCalls);
        EXPECT_EQ(core->recovery()["result"]["status"], c.phaseAfter);
        EXPECT_EQ(makeCore()->recovery()["result"]["status"], c.phaseOnRestart);
    }
}

TEST_F(EgressSwitchCoreTest, UnwritableOrCorruptStateIsReportedNotIgnored)
{
    {
        auto core = makeCore();
        core->configure(configureRequest(kScope));
        std::string fp = fingerprint(*core, target());
        std::filesystem::path sub = std::filesystem::path(EgressSwitchCore::stateFileIn(dir)).parent_path();
        // Without write permission on the directory no new file can be created in it, which makes
        // saving the armed state fail.
        chmod(sub.c_str(), 0500);
        Json armed = core->arm(armRequest("op-1", fp));
        // Permissions come back before the checks, so the later write and the cleanup work
        // whatever the checks find.
        chmod(sub.c_str(), 0700);
        // Root isn't held back by permission bits, so the save would succeed and these checks
        // don't apply.
        if (geteuid() != 0) {
            EXPECT_EQ(armed["error_code"], "persistence_failed") << armed.dump();
            EXPECT_EQ(core->recovery()["result"]["status"], "clean") << "nothing is armed that was not persisted";
        }
    }
    // This parses as JSON but lacks the operation, scope, generation and fingerprint of a stored
    // switch.
    std::ofstream(EgressSwitchCore::stateFileIn(dir)) << "{\"schema_version\":1,\"phase\":\"armed\"}";
    Json reply = makeCore()->recovery();
    EXPECT_EQ(reply["error_code"], "internal_error");
    // Configure refuses as well, rather than starting afresh over a record it can't read.
    EXPECT_EQ(makeCore()->configure(configureRequest(kScope))["error_code"], "internal_error");

    auto noDir = std::make_unique<EgressSwitchCore>([] { return std::string(); }, [] { return nullptr; });
    EXPECT_EQ(noDir->recovery()["error_code"], "persistence_failed");
}

} // namespace
