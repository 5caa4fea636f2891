#include <gtest/gtest.h>

#include "devcore/groups/bundles/bundle_store.h"

using devcore::BundleStore;
using devcore::Json;

namespace {

Json killSwitch(const std::string& id, int64_t sequence, const std::string& scope, const std::string& value = "")
{
    Json payload = { { "engaged", true }, { "switch_id", id }, { "scope", scope }, { "reason_code", "ops_emergency" },
        { "reason_message", "maintenance" }, { "user_message", "paused" } };
    if (!value.empty())
        payload["scope_value"] = value;
    return Json { { "bundle_id", id }, { "payload_kind", "kill_switch" }, { "sequence", sequence }, { "payload", payload } };
}

class BundleStoreTest : public ::testing::Test {
protected:
    int64_t now = 1700000000;
    BundleStore store { [this] { return now; } };
    std::string error;

    void load(const Json& envelopes) { ASSERT_EQ(store.loadMany(envelopes.dump(), error), int32_t(envelopes.size())) << error; }
};

TEST_F(BundleStoreTest, ActivatedKillSwitchIsReportedWithItsPolicyAndClearedByItsOwnTarget)
{
    load(Json::array({ killSwitch("ks-1", 5, "global") }));
    EXPECT_FALSE(store.killSwitchEngaged()) << "staging alone engages nothing";
    ASSERT_EQ(store.activate("ks-1", error), 0) << error;
    EXPECT_TRUE(store.killSwitchEngaged());
    Json status = store.status();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["active_bundle_id"], "ks-1");
    EXPECT_EQ(status["kill_switch_engaged"], true);
    EXPECT_EQ(status["last_activation_result"], "Activated");
    EXPECT_EQ(status["last_activation_timestamp"], now);
    Json policy = status["kill_switch_policy"];
    EXPECT_EQ(policy["switch_id"], "ks-1");
    EXPECT_EQ(policy["sequence"], 5);
    EXPECT_EQ(policy["scope"], "global");
    EXPECT_EQ(policy["reason_code"], "ops_emergency");
    EXPECT_EQ(policy["user_message"], "paused");

    EXPECT_EQ(store.clearRemoteKillSwitch("ks-1", 4, error), 1);
    EXPECT_EQ(error.rfind("remote_kill_switch_owner:", 0), 0u) << error;
    Json owner = Json::parse(error.substr(25));
    EXPECT_EQ(owner, (Json { { "switch_id", "ks-1" }, { "sequence", 5 }, { "scope", "global" } }));
    EXPECT_TRUE(store.killSwitchEngaged());

    EXPECT_EQ(store.clearRemoteKillSwitch("ks-1", 5, error), 0);
    EXPECT_FALSE(store.killSwitchEngaged());
    EXPECT_FALSE(store.status().contains("kill_switch_policy"));
    EXPECT_EQ(store.clearRemoteKillSwitch("ks-1", 5, error), 2) << "nothing engaged here any more";
    EXPECT_EQ(store.clearRemoteKillSwitch("", 5, error), -1);
    EXPECT_EQ(store.clearRemoteKillSwitch("ks-1", 0, error), -1);
}

TEST_F(BundleStoreTest, ScopedKillSwitchesEngageOnlyForTheMatchingIdentity)
{
    ASSERT_EQ(store.setClientIdentity(R"({"auth_account_hash":"acct-1","airport_id":"AIRPORT_X","node_id":"n1:443"})", error), 0);
    load(Json::array({ killSwitch("u-other", 1, "user", "acct-2"), killSwitch("n-mine", 2, "node", "n1:443") }));
    ASSERT_EQ(store.activate("u-other", error), 0);
    EXPECT_FALSE(store.killSwitchEngaged());
    ASSERT_EQ(store.activate("n-mine", error), 0);
    EXPECT_TRUE(store.killSwitchEngaged());

    // A release envelope of the same switch lifts it.
    Json release = killSwitch("n-mine", 3, "node", "n1:443");
    release["payload"]["engaged"] = false;
    release["bundle_id"] = "n-mine-release";
    load(Json::array({ release }));
    ASSERT_EQ(store.activate("n-mine-release", error), 0);
    EXPECT_FALSE(store.killSwitchEngaged());

    EXPECT_EQ(store.setClientIdentity(R"({"unknown":"x"})", error), -1);
    EXPECT_EQ(store.setClientIdentity(R"({"node_id":5})", error), -1);
    EXPECT_EQ(store.setClientIdentity("{}", error), 0);
}

TEST_F(BundleStoreTest, UserKillSwitchNamingTheAccountIdMatchesTheBoundAccountHash)
{
    // The hash of the account id "user-42" as the client binds it.
    ASSERT_EQ(
        store.setClientIdentity(R"({"auth_account_hash":"5c3092fb29b1a23244308399d4c8580891ad685741bf66d4f7a50125fe69351b"})", error), 0);
    load(Json::array({ killSwitch("u-other-id", 1, "user", "user-43"), killSwitch("u-mine-id", 2, "user", " user-42 ") }));
    ASSERT_EQ(store.activate("u-other-id", error), 0);
    EXPECT_FALSE(store.killSwitchEngaged());
    ASSERT_EQ(store.activate("u-mine-id", error), 0);
    EXPECT_TRUE(store.killSwitchEngaged());
    EXPECT_EQ(store.status()["kill_switch_policy"]["switch_id"], "u-mine-id");
}

TEST_F(BundleStoreTest, RealSequenceIsTakenAsItsWholePart)
{
    Json persona = Json::object();
    persona["bundle_id"] = "fp-r";
    persona["payload_kind"] = "flow_persona";
    persona["sequence"] = 7.9;
    persona["payload"] = Json { { "persona_id", "browser" } };
    load(Json::array({ persona }));
    ASSERT_EQ(store.activate("fp-r", error), 0) << error;
    const Json row = store.status()["flow_personas"][0];
    EXPECT_TRUE(row["sequence"].is_number_integer());
    EXPECT_EQ(row["sequence"], 7);

    persona["sequence"] = -0.5;
    EXPECT_EQ(store.loadMany(Json::array({ persona }).dump(), error), -1);
}

TEST_F(BundleStoreTest, PolicyRowsAppearInTheStatusAndBadEnvelopesAreRefused)
{
    Json persona = { { "bundle_id", "fp-1" }, { "payload_kind", "flow_persona" }, { "sequence", 9 },
        { "payload",
            { { "persona_id", "browser" }, { "persona_kind", "web" }, { "applies_to_outbound_tags", { "p0", 3 } }, { "priority", 2 } } } };
    Json scenario = { { "bundle_id", "sp-1" }, { "payload_kind", "scenario_policy" }, { "sequence", 1 },
        { "payload", { { "policy_id", "race" }, { "scheduler_kind", "happy_eyeballs" }, { "candidate_count", 3 } } } };
    load(Json::array({ persona, scenario }));
    ASSERT_EQ(store.activate("fp-1", error), 0);
    ASSERT_EQ(store.activate("sp-1", error), 0);
    Json status = store.status();
    EXPECT_EQ(status["flow_personas"],
        Json::parse(R"([{"persona_id":"browser","schema_version":1,"sequence":9,"active_since_unix":1700000000,)"
                    R"("persona_kind":"web","applies_to_outbound_tags":["p0"],"priority":2}])"));
    EXPECT_EQ(status["scenario_policies"][0]["candidate_count"], 3);
    EXPECT_FALSE(status["scenario_policies"][0].contains("fallback_kind"));
    EXPECT_TRUE(status["protocol_templates"].empty());

    Json older = persona;
    older["bundle_id"] = "fp-0";
    older["sequence"] = 3;
    load(Json::array({ older }));
    EXPECT_EQ(store.activate("fp-0", error), -1) << "an older sequence does not replace a newer one";
    EXPECT_EQ(store.status()["last_activation_result"], "Rejected");
    EXPECT_EQ(store.activate("missing", error), -1);

    const char* bad[] = { R"({"bundle_id":"x"})", R"([{"bundle_id":"","payload_kind":"flow_persona","sequence":1,"payload":{}}])",
        R"([{"bundle_id":"x","payload_kind":"flow_persona","sequence":-1,"payload":{}}])",
        R"([{"bundle_id":"x","payload_kind":"weather","sequence":1,"payload":{}}])",
        R"([{"bundle_id":"x","payload_kind":"kill_switch","sequence":1,"payload":{},"journal_only":true}])" };
    for (const char* text : bad)
        EXPECT_EQ(store.loadMany(text, error), -1) << text;
}

TEST_F(BundleStoreTest, SessionKeyAndLocalKillSwitch)
{
    EXPECT_EQ(store.setSessionKey(std::string(64, 'a'), error), 0);
    EXPECT_EQ(store.setSessionKey("", error), 0) << "an empty key resets";
    EXPECT_EQ(store.setSessionKey("abc", error), -1);
    EXPECT_EQ(store.setSessionKey(std::string(62, 'a'), error), -1);
    EXPECT_EQ(store.setLocalKillSwitch(), 0);
    EXPECT_TRUE(store.killSwitchEngaged());
    EXPECT_EQ(store.status()["kill_switch_policy"]["switch_id"], "local");
    EXPECT_EQ(store.clearLocalKillSwitch(), 0);
    EXPECT_FALSE(store.killSwitchEngaged());
    Json capability = BundleStore::capability();
    EXPECT_EQ(capability["offline_remote_clear"], true);
    EXPECT_TRUE(capability["payload_kinds"].contains("kill_switch"));
}

} // namespace

#include <filesystem>

#include "temp_dir.h"

namespace {

TEST(BundleStoreLastKnownGood, AnEngagedKillSwitchReturnsAfterARestartOnlyWithTheSameDeviceKey)
{
    std::string dir = makeTempDir("bundles");
    int64_t now = 1700000000;
    std::string error;
    const std::string key(64, '7');
    {
        BundleStore store([&] { return now; }, [&] { return dir; });
        ASSERT_EQ(store.setSessionKey(key, error), 0);
        ASSERT_EQ(store.loadMany(Json::array({ killSwitch("ks-2", 8, "global") }).dump(), error), 1);
        ASSERT_EQ(store.activate("ks-2", error), 0);
    }
    now += 90;
    {
        BundleStore other([&] { return now; }, [&] { return dir; });
        ASSERT_EQ(other.setSessionKey(std::string(64, '8'), error), 0);
        EXPECT_FALSE(other.killSwitchEngaged()) << "another device key cannot open the file";
        EXPECT_EQ(other.status()["lkg_loaded"], false);
    }
    {
        BundleStore restarted([&] { return now; }, [&] { return dir; });
        EXPECT_FALSE(restarted.killSwitchEngaged()) << "nothing is read before the key arrives";
        ASSERT_EQ(restarted.setSessionKey(key, error), 0);
        EXPECT_TRUE(restarted.killSwitchEngaged());
        Json status = restarted.status();
        EXPECT_EQ(status["lkg_loaded"], true);
        EXPECT_EQ(status["lkg_age_seconds"], 90);
        EXPECT_EQ(status["kill_switch_policy"]["switch_id"], "ks-2");
        EXPECT_EQ(restarted.clearRemoteKillSwitch("ks-2", 8, error), 0);
    }
    BundleStore afterClear([&] { return now; }, [&] { return dir; });
    ASSERT_EQ(afterClear.setSessionKey(key, error), 0);
    EXPECT_FALSE(afterClear.killSwitchEngaged()) << "the clear was kept too";
    std::filesystem::remove_all(dir);
}

} // namespace
