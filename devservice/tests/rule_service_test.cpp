// The rule side of the service: the routing-rules pack as manifest, blob and inline lists, the
// rule-set operations with their quotas and refusals, and the blobs behind them.

#include <gtest/gtest.h>

#include "devservice/service_crypto.h"
#include "service_client.h"

namespace devservice::testing {
namespace {

class RuleServiceTest : public DevServiceTest {
protected:
    struct SignedIn {
        std::string token;
        IssuedKey key;
    };
    void SetUp() override
    {
        DevServiceTest::SetUp();
        session_ = signIn("acct-a");
    }
    SignedIn signIn(const std::string& account)
    {
        const Json s
            = client_->control("POST", "/control/sessions", Json { { "device_id", client_->deviceId() }, { "account_owner", account } })
                  .json;
        SignedIn in;
        in.token = s.value("session_token", "");
        in.key.keyId = s.value("key_id", "");
        in.key.aesKey = base64Decode(s.value("aes_key", "")).value_or("");
        return in;
    }
    Json call(const std::string& op, const Json& params = Json::object()) { return callAs(session_, op, params); }
    Json callAs(const SignedIn& in, const std::string& op, const Json& params = Json::object())
    {
        Json body = client_->queryBody(op, params);
        body["s"] = in.token;
        SealedReply r = client_->query("/api/v3/client/query", in.key, body);
        EXPECT_EQ(r.http.status, 200);
        return r.inner;
    }
    httplib::Headers blobHeaders() const
    {
        return { { "Authorization", "Bearer " + session_.token }, { "X-Airport-ID", service_->state().airportId() },
            { "X-Device-ID", client_->deviceId() }, { "X-Key-ID", session_.key.keyId } };
    }
    static std::string pathOf(const std::string& url) { return url.substr(url.find("/api/")); }
    Json create(const std::string& name, const Json& entries, const std::string& op = "")
    {
        Json p = { { "name", name }, { "default_action", "PROXY" }, { "entries", entries }, { "accept_twrb_versions", { 1, 2 } } };
        if (!op.empty())
            p["operation_id"] = op;
        return call("user.create_rule_subscription_from_entries", p);
    }

    SignedIn session_;
};

TEST_F(RuleServiceTest, ThePackIsAManifestWhoseBlobMatchesItsDigest)
{
    const Json r = call("user.routing_rules", { { "accept_formats", { "twrb-v1", "json" } }, { "caps", { { "clash_compat", true } } } });
    ASSERT_EQ(r["c"], 0) << r.dump();
    const Json& d = r["d"];
    EXPECT_EQ(d["format"], "twrb-v1");
    EXPECT_EQ(d["caps_seen"]["clash_compat"], true);
    const std::string sha = d["sha256"];
    const std::string path = pathOf(d["url"]);
    EXPECT_EQ(path,
        "/api/v3/client/rules/routing/" + service_->state().airportId() + "/" + d["version"].get<std::string>() + "." + sha.substr(0, 16)
            + ".twrb");

    Reply blob = client_->get(path, blobHeaders());
    ASSERT_EQ(blob.status, 200);
    EXPECT_EQ(blob.body.substr(0, 4), "TWRB");
    EXPECT_EQ(hexEncode(devservice::sha256(blob.body)), sha);

    httplib::Headers conditional = blobHeaders();
    conditional.emplace("If-None-Match", "\"" + sha.substr(0, 16) + "\"");
    EXPECT_EQ(client_->get(path, conditional).status, 304);
    httplib::Headers noToken = blobHeaders();
    noToken.erase("Authorization");
    EXPECT_EQ(client_->get(path, noToken).status, 401);
    httplib::Headers unknownToken = blobHeaders();
    unknownToken.erase("Authorization");
    unknownToken.emplace("Authorization", "Bearer st_unknown");
    EXPECT_EQ(client_->get(path, unknownToken).status, 401);
    httplib::Headers otherTenant = blobHeaders();
    otherTenant.erase("X-Airport-ID");
    otherTenant.emplace("X-Airport-ID", "OTHER");
    EXPECT_EQ(client_->get(path, otherTenant).status, 403);
    httplib::Headers unknownKey = blobHeaders();
    unknownKey.erase("X-Key-ID");
    unknownKey.emplace("X-Key-ID", "k_unknown");
    EXPECT_EQ(client_->get(path, unknownKey).status, 401);
}

TEST_F(RuleServiceTest, ThePackGoesInlineForClientsWithoutTheBinaryFormOrWhenToldTo)
{
    Json r = call("user.routing_rules", { { "accept_formats", { "json" } } });
    EXPECT_EQ(r["d"]["format"], "json");
    EXPECT_TRUE(r["d"]["block_ips"].is_array());

    Reply set = client_->control("POST", "/control/rules",
        { { "pack", { { "version", "p2" }, { "proxy_domains", { "domain:x.test" } } } }, { "pack_mode", "json" } });
    ASSERT_EQ(set.status, 200);
    r = call("user.routing_rules", { { "accept_formats", { "twrb-v1", "json" } } });
    EXPECT_EQ(r["d"]["format"], "json");
    EXPECT_EQ(r["d"]["version"], "p2");
    EXPECT_EQ(r["d"]["proxy_domains"], Json::array({ "domain:x.test" }));
}

TEST_F(RuleServiceTest, ListingCarriesTheDefaultGroupsAndTheQuota)
{
    const Json r = call("user.list_rule_subscriptions", { { "accept_twrb_versions", { 1, 2 } } });
    ASSERT_EQ(r["c"], 0);
    EXPECT_EQ(r["d"]["quota_subscriptions"], 5);
    EXPECT_EQ(r["d"]["quota_entry_count"], 500000);
    ASSERT_EQ(r["d"]["default_groups"].size(), 3u);
    const Json group = r["d"]["default_groups"][1];
    EXPECT_EQ(group["default_group_id"], "airport_block");
    // The count of the rules the group ships, as a real service sends it.
    for (const Json& g : r["d"]["default_groups"])
        EXPECT_GT(g.value("entry_count", 0), 0) << g.dump();
    Reply blob = client_->get(pathOf(group["twrb_url"]), blobHeaders());
    ASSERT_EQ(blob.status, 200);
    EXPECT_EQ(hexEncode(devservice::sha256(blob.body)), group["sha256"].get<std::string>());
}

TEST_F(RuleServiceTest, CreatedGroupsHaveContentBlobsAndAQuota)
{
    const Json first = create(
        "Mine", { { { "host", "domain:a.test" }, { "action", "block" } }, { { "host", "10.0.0.0/8" }, { "action", "direct" } } }, "op-1");
    ASSERT_EQ(first["c"], 0) << first.dump();
    const Json sub = first["d"]["subscription"];
    EXPECT_EQ(sub["entry_count"], 2);
    EXPECT_EQ(sub["source"], "user_managed");
    Reply blob = client_->get(pathOf(sub["twrb_url"]), blobHeaders());
    ASSERT_EQ(blob.status, 200);
    EXPECT_EQ(hexEncode(devservice::sha256(blob.body)), sub["sha256"].get<std::string>());
    EXPECT_NE(blob.body.find("domain:a.test"), std::string::npos);
    EXPECT_EQ(
        create("Again", Json::array({ { { "host", "b.test" }, { "action", "direct" } } }), "op-1")["d"]["subscription"]["id"], sub["id"])
        << "the same operation creates nothing twice";

    // With the seeded upstream subscription, three more reach the quota of five.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(create("N" + std::to_string(i), Json::array({ { { "host", "c.test" }, { "action", "direct" } } }))["c"], 0);
    const Json over = create("Sixth", Json::array({ { { "host", "c.test" }, { "action", "direct" } } }));
    EXPECT_EQ(over["c"], 4203);
    EXPECT_EQ(create("Bad", Json::array({ { { "host", "a b" }, { "action", "direct" } } }))["c"], 4203) << "the count quota comes first";
    const Json others = callAs(signIn("acct-b"), "user.list_rule_subscriptions")["d"]["subscriptions"];
    ASSERT_EQ(others.size(), 1u) << "another account's groups are its own";
    EXPECT_EQ(others[0]["id"], "sub_seed_streaming");
}

TEST_F(RuleServiceTest, EntriesAreUpdatedOncePerOperationAndPagedBack)
{
    const Json sub = create("Mine", Json::array({ { { "host", "domain:a.test" }, { "action", "direct" } } }))["d"]["subscription"];
    const Json update = { { "id", sub["id"] }, { "operation_id", "op-9" },
        { "add",
            Json::array(
                { { { "host", "domain:b.test" }, { "action", "proxy" } }, { { "host", "domain:c.test" }, { "action", "block" } } }) },
        { "remove", Json::array({ "domain:a.test" }) } };
    Json r = call("user.update_rule_entries", update);
    ASSERT_EQ(r["c"], 0) << r.dump();
    EXPECT_EQ(r["d"]["subscription"]["entry_count"], 2);
    EXPECT_NE(r["d"]["subscription"]["sha256"], sub["sha256"]);
    EXPECT_EQ(call("user.update_rule_entries", update)["d"]["subscription"]["entry_count"], 2) << "a replay changes nothing";

    Json page = call("user.list_rule_entries", { { "id", sub["id"] }, { "limit", 1 } });
    ASSERT_EQ(page["d"]["entries"].size(), 1u);
    EXPECT_EQ(page["d"]["total_entries"], 2);
    ASSERT_TRUE(page["d"]["next_cursor"].is_string());
    page = call("user.list_rule_entries", { { "id", sub["id"] }, { "limit", 1 }, { "cursor", page["d"]["next_cursor"] } });
    EXPECT_TRUE(page["d"]["next_cursor"].is_null());
    EXPECT_EQ(call("user.list_rule_entries", { { "id", sub["id"] }, { "action", "block" } })["d"]["entries"][0]["host"], "domain:c.test");

    EXPECT_EQ(call("user.update_rule_entries", { { "id", "nope" } })["c"], 4204);
    EXPECT_EQ(call("user.update_rule_entries",
                  { { "id", sub["id"] }, { "add", Json::array({ { { "host", "x#y" }, { "action", "direct" } } }) } })["c"],
        4202);
    EXPECT_EQ(call("user.update_rule_subscription",
                  { { "id", sub["id"] }, { "priority", 3 }, { "enabled", false } })["d"]["subscription"]["priority"],
        3);
    EXPECT_EQ(call("user.set_default_rule_group_enabled", { { "group_id", "airport_block" }, { "enabled", false } })["c"], 0);
    EXPECT_EQ(call("user.list_rule_subscriptions")["d"]["default_groups"][1]["enabled"], false);
    EXPECT_EQ(call("user.remove_rule_subscription", { { "id", sub["id"] } })["c"], 0);
    EXPECT_EQ(call("user.remove_rule_subscription", { { "id", sub["id"] } })["c"], 4204);
}

TEST_F(RuleServiceTest, ThePreviewRejectsAndFoldsAsTheServiceNormalises)
{
    const Json r = call("user.preview_rule_entries",
        { { "entries", { "domain:*.Shop.test", "domain:shop.test", "bad host", "full:x.test", "domain:shop.test." } } });
    ASSERT_EQ(r["c"], 0);
    EXPECT_EQ(r["d"]["entry_count"], 5);
    EXPECT_EQ(r["d"]["accepted_count"], 2);
    EXPECT_EQ(r["d"]["reject"][0]["indexes"], Json::array({ 2 }));
    EXPECT_EQ(r["d"]["fold"][0]["into"], 0);
    EXPECT_EQ(r["d"]["fold"][0]["indexes"], Json::array({ 1, 4 }));
}

TEST_F(RuleServiceTest, SubscriptionsByUrlComeFromSeededSourcesWithTheirRefusals)
{
    const std::string url = "https://rules.velmora.test/a.list";
    ASSERT_EQ(
        client_->control("POST", "/control/rules", { { "sources", { { url, "DOMAIN-SUFFIX,a.test,PROXY\nb.test\n" } } } }).status, 200);
    EXPECT_EQ(call("user.preview_rule_subscription", { { "url", "http://rules.velmora.test/a.list" } })["c"], 4201);
    EXPECT_EQ(call("user.preview_rule_subscription", { { "url", "https://elsewhere.test/x.list" } })["c"], 4203);
    const Json preview = call("user.preview_rule_subscription", { { "url", url } });
    ASSERT_EQ(preview["c"], 0);
    EXPECT_EQ(preview["d"]["format"], "surge");
    EXPECT_EQ(preview["d"]["total_entries"], 2);
    EXPECT_EQ(preview["d"]["action_breakdown"], (Json { { "direct", 0 }, { "proxy", 1 }, { "block", 0 }, { "unspecified", 1 } }));
    const std::string id = preview["d"]["preview_id"];

    const Json base = { { "url", url }, { "name", "A" }, { "default_action", "REJECT" } };
    Json wrong = base;
    wrong["preview_id"] = "pv_nope";
    EXPECT_EQ(call("user.add_rule_subscription", wrong)["c"], 4210);
    Json named = base;
    named["name"] = std::string(65, 'n');
    EXPECT_EQ(call("user.add_rule_subscription", named)["c"], 4201) << "65 characters";
    Json withPreview = base;
    withPreview["preview_id"] = id;
    const Json added = call("user.add_rule_subscription", withPreview);
    ASSERT_EQ(added["c"], 0);
    EXPECT_EQ(added["d"]["entry_count"], 2);
    EXPECT_EQ(added["d"]["default_action"], "REJECT");
    EXPECT_EQ(call("user.add_rule_subscription", withPreview)["c"], 4210) << "a preview is used once";

    // The seed and the first add make two; three more fill the quota of five.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call("user.add_rule_subscription", base)["c"], 0);
    EXPECT_EQ(call("user.add_rule_subscription", base)["c"], 4208);

    ASSERT_EQ(client_->control("POST", "/control/rules", { { "preview_unsupported", true } }).status, 200);
    EXPECT_EQ(call("user.preview_rule_subscription", { { "url", url } })["c"], 1004);
    EXPECT_EQ(call("user.list_rule_subscriptions")["c"], 0) << "only the preview is withdrawn";
}

TEST_F(RuleServiceTest, AServiceWithoutRuleSetsAnswersUnknownAction)
{
    ASSERT_EQ(client_->control("POST", "/control/rules", { { "unsupported", true } }).status, 200);
    const Json r = call("user.list_rule_subscriptions");
    EXPECT_EQ(r["c"], 1004);
    EXPECT_EQ(r["m"], "未知的 Action: user.list_rule_subscriptions");
    EXPECT_EQ(call("user.routing_rules", { { "accept_formats", { "json" } } })["c"], 0) << "the routing pack stays";
    EXPECT_EQ(call("user.no_such_rule_operation")["c"], 1004);
}

TEST_F(RuleServiceTest, RuleOperationsNeedALiveSessionAndTheSeedIsNotEditable)
{
    SignedIn stranger = session_;
    stranger.token = "st_unknown";
    EXPECT_EQ(callAs(stranger, "user.list_rule_subscriptions")["c"], 2002);
    EXPECT_EQ(callAs(stranger, "user.routing_rules", { { "accept_formats", { "json" } } })["c"], 2002);
    const Json update = { { "id", "sub_seed_streaming" }, { "add", Json::array({ { { "host", "x.test" }, { "action", "direct" } } }) } };
    EXPECT_EQ(call("user.update_rule_entries", update)["c"], 4205);
    EXPECT_EQ(call("user.remove_rule_subscription", { { "id", "sub_seed_streaming" } })["c"], 0);
}

} // namespace
} // namespace devservice::testing
