// The service API client's side of the double: sessions, the account, device, order and rule-set
// operations, and the further origins with their own faults.

#include <gtest/gtest.h>

#include "devservice/service_crypto.h"
#include "service_client.h"

#include <string>
#include <vector>

namespace devservice::testing {
namespace {

class ApiClientOperationsTest : public DevServiceTest {
protected:
    void SetUp() override
    {
        DevServiceTest::SetUp();
        session_ = client_->control("POST", "/control/sessions", Json { { "device_id", client_->deviceId() } }).json;
        key_.keyId = session_.value("key_id", "");
        key_.aesKey = base64Decode(session_.value("aes_key", "")).value_or("");
    }
    Json call(const std::string& op, const Json& params = Json::object(), Json session = Json())
    {
        Json body = client_->queryBody(op, params);
        body["s"] = session.is_null() ? session_["session_token"] : session;
        SealedReply r = client_->query("/api/v3/client/query", key_, body);
        EXPECT_EQ(r.http.status, 200);
        return r.inner;
    }
    Json session_;
    IssuedKey key_;
};

TEST_F(ApiClientOperationsTest, ASessionNamesItsAccountAndEndsWhenExpired)
{
    EXPECT_EQ(key_.aesKey.size(), 32u);
    const Json info = call("user.info");
    EXPECT_EQ(info["c"], 0);
    EXPECT_EQ(info["d"]["u"]["id"], session_["account_owner"]);
    EXPECT_EQ(call("user.info", Json::object(), "st_unknown")["c"], 2002);
    ASSERT_EQ(client_->control("POST", "/control/sessions/expire", Json { { "session_token", session_["session_token"] } }).status, 200);
    EXPECT_EQ(call("user.info")["c"], 2002);
}

TEST_F(ApiClientOperationsTest, UserInfoAnswersWithTheSessionsOwnAccount)
{
    const Json demo = call("user.info");
    ASSERT_EQ(demo["c"], 0);
    EXPECT_EQ(demo["d"]["u"]["email"], "demo@velmora.test");

    const Json reg = client_
                         ->query("/api/v3/client/pre-auth/query", key_,
                             client_->queryBody("auth.register", Json { { "e", "Second.User@example.test" }, { "k", "second-password" } }))
                         .inner;
    ASSERT_EQ(reg["c"], 0) << reg.dump();
    const Json own = call("user.info", Json::object(), reg["d"]["s"]);
    ASSERT_EQ(own["c"], 0);
    EXPECT_EQ(own["d"]["u"]["email"], "Second.User@example.test");
    EXPECT_EQ(own["d"]["u"]["id"], reg["d"]["u"]["id"]);
    EXPECT_NE(own["d"]["u"]["id"], demo["d"]["u"]["id"]);
}

TEST_F(ApiClientOperationsTest, SeededAnswersOfTheFacadesOperations)
{
    const Json sub = call("user.sub");
    EXPECT_EQ(sub["d"]["entitlement_generation"], 1);
    const auto links = base64Decode(sub["d"]["raw"].get<std::string>());
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->rfind("ss://", 0), 0u);
    EXPECT_EQ(call("order.list")["d"]["items"].size(), 1u);
    EXPECT_EQ(call("plan.order", Json { { "pid", 1 }, { "period", "month_price" } })["c"], 0);
    EXPECT_EQ(call("order.list")["d"]["items"].size(), 2u);
    EXPECT_EQ(call("plan.order", Json { { "pid", "one" } })["c"], 4001);
    EXPECT_TRUE(call("invite.info")["d"].contains("code"));
    EXPECT_EQ(call("device.heartbeat")["c"], 3003) << "an unregistered device";
}

TEST_F(ApiClientOperationsTest, AReleasedKillSwitchIsPublishedAsAReleaseBundle)
{
    const auto fetch = [this](int64_t cursor) {
        return call("user.bundle_runtime_fetch",
            Json { { "since_seq", cursor }, { "payload_kinds", Json::array({ "kill_switch" }) },
                { "since_sequence", Json { { "kill_switch", cursor } } } });
    };
    ASSERT_EQ(client_
                  ->control("POST", "/control/bundles/kill_switch",
                      Json { { "engaged", true }, { "scope", "global" }, { "switch_id", "ks-1" }, { "reason_code", "abuse" } })
                  .status,
        200);
    const Json engaged = fetch(0);
    ASSERT_EQ(engaged["c"], 0) << engaged.dump();
    ASSERT_EQ(engaged["d"]["envelopes"].size(), 1u);
    EXPECT_EQ(engaged["d"]["envelopes"][0]["payload"]["engaged"], true);
    EXPECT_EQ(engaged["d"]["kill_switch_state"]["engaged"], true);

    ASSERT_EQ(client_->control("POST", "/control/bundles/kill_switch", Json { { "engaged", false }, { "switch_id", "ks-1" } }).status, 200);
    const Json released = fetch(1);
    ASSERT_EQ(released["d"]["envelopes"].size(), 1u) << released.dump();
    const Json& release = released["d"]["envelopes"][0];
    EXPECT_EQ(release["payload_kind"], "kill_switch");
    EXPECT_EQ(release["sequence"], 2);
    EXPECT_EQ(release["payload"]["engaged"], false);
    EXPECT_EQ(release["payload"]["switch_id"], "ks-1");
    EXPECT_EQ(release["payload"]["scope"], "global");
    EXPECT_TRUE(release["bundle_id"].is_string() && !release["bundle_id"].get<std::string>().empty());
    EXPECT_NE(release["bundle_id"], engaged["d"]["envelopes"][0]["bundle_id"]);
    EXPECT_EQ(released["d"]["kill_switch_state"]["engaged"], false);
    EXPECT_EQ(released["d"]["next_since_sequence"]["kill_switch"], 2);

    // A client that missed both gets only the release.
    const Json fromStart = fetch(0);
    ASSERT_EQ(fromStart["d"]["envelopes"].size(), 1u);
    EXPECT_EQ(fromStart["d"]["envelopes"][0]["payload"]["engaged"], false);
    EXPECT_EQ(fromStart["d"]["next_since_sequence"]["kill_switch"], 2);

    // Nothing was engaged under that id any more: no second release.
    ASSERT_EQ(client_->control("POST", "/control/bundles/kill_switch", Json { { "engaged", false }, { "switch_id", "ks-1" } }).status, 200);
    EXPECT_TRUE(fetch(2)["d"]["envelopes"].empty());
}

TEST_F(ApiClientOperationsTest, UserSubListsGeneratedNodesAfterTheDemoNodesOnRequest)
{
    const auto links = [this] {
        std::string text = base64Decode(call("user.sub")["d"]["raw"].get<std::string>()).value_or("");
        std::vector<std::string> lines;
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    };
    const std::vector<std::string> demo = links();
    ASSERT_EQ(demo.size(), 2u);
    ASSERT_EQ(client_->control("POST", "/control/subscription", Json { { "extra_nodes", 3 } }).status, 200);
    const std::vector<std::string> more = links();
    ASSERT_EQ(more.size(), 5u);
    EXPECT_EQ(more[0], demo[0]);
    EXPECT_EQ(more[1], demo[1]);
    EXPECT_EQ(more[2].rfind("ss://", 0), 0u);
    EXPECT_NE(more[2].find("#bench-0"), std::string::npos);
    EXPECT_NE(more[4].find("#bench-2"), std::string::npos);
    for (const Json& bad : { Json(-1), Json(200001), Json("3"), Json(1.5) })
        EXPECT_EQ(client_->control("POST", "/control/subscription", Json { { "extra_nodes", bad } }).status, 400) << bad.dump();
    EXPECT_EQ(links().size(), 5u) << "a refused count changes nothing";
    ASSERT_EQ(client_->control("DELETE", "/control/subscription", Json()).status, 200);
    EXPECT_EQ(links(), demo);
}

TEST_F(ApiClientOperationsTest, OrdersAreIdempotentPaidFromTheBalanceAndGiveThePlan)
{
    const Json first
        = call("plan.order", Json { { "pid", 2 }, { "period", "month_price" }, { "operation_id", "attempt-000000000000001" } });
    ASSERT_EQ(first["c"], 0);
    const std::string oid = first["d"]["oid"];
    EXPECT_EQ(first["d"]["full_price"], 30.0);
    EXPECT_EQ(first["d"]["need_recharge"], true) << "the balance starts at 0";
    const Json again
        = call("plan.order", Json { { "pid", 2 }, { "period", "month_price" }, { "operation_id", "attempt-000000000000001" } });
    EXPECT_EQ(again["d"]["oid"], oid) << "a repeated operation id names the first order";
    EXPECT_EQ(client_->control("GET", "/control/orders").json["orders"].size(), 1u);

    EXPECT_EQ(call("plan.pay", Json { { "oid", oid }, { "mid", -1 } })["c"], 4002) << "insufficient balance";
    ASSERT_EQ(client_->control("POST", "/control/account", Json { { "balance", 5000 } }).status, 200);
    const Json pay = call("plan.pay", Json { { "oid", oid }, { "mid", -1 } });
    EXPECT_EQ(pay["c"], 0);
    EXPECT_EQ(pay["d"]["url"], "");
    EXPECT_EQ(call("order.detail", Json { { "oid", oid } })["d"]["order"]["status"], 3);
    const Json u = call("user.info")["d"]["u"];
    EXPECT_EQ(u["plan_id"], 2);
    EXPECT_EQ(u["plan_name"], "Pro");
    EXPECT_EQ(u["balance"], 2000);
    EXPECT_EQ(u["transfer_enable"], int64_t(500) << 30);
    EXPECT_EQ(call("plan.pay", Json { { "oid", oid }, { "mid", -1 } })["c"], 4041) << "paid already";
}

TEST_F(ApiClientOperationsTest, MethodPaymentsCouponsCancelsAndUncertainReplies)
{
    const Json checked = call("coupon.check", Json { { "code", "DEMO10" }, { "pid", 1 } });
    EXPECT_EQ(checked["c"], 0);
    EXPECT_EQ(checked["d"]["code"], "DEMO10");
    EXPECT_EQ(checked["d"]["type"], 2) << "a percentage";
    EXPECT_EQ(checked["d"]["value"], 10);
    const Json refused = call("coupon.check", Json { { "code", "NOPE" }, { "pid", 1 } });
    EXPECT_EQ(refused["c"], 4003);
    EXPECT_EQ(refused["m"], "coupon not valid");
    EXPECT_EQ(call("coupon.check", Json { { "code", "DEMO10" }, { "pid", 99 } })["c"], 4001) << "no such plan";
    EXPECT_EQ(call("coupon.check", Json { { "code", "DEMO10" } })["c"], 4001);
    const Json discounted = call("plan.order", Json { { "pid", 1 }, { "period", "month_price" }, { "coupon", "DEMO10" } });
    const std::string oid = discounted["d"]["oid"];
    EXPECT_EQ(call("order.detail", Json { { "oid", oid } })["d"]["order"]["total_amount"], 1350);
    EXPECT_EQ(call("pay.methods")["d"]["items"].size(), 2u);
    const Json pay = call("plan.pay", Json { { "oid", oid }, { "mid", 1 } });
    const std::string url = pay["d"]["url"];
    EXPECT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    EXPECT_NE(url.find("/pay/" + oid), std::string::npos);
    EXPECT_EQ(client_->control("POST", "/control/orders/paid", Json { { "trade_no", oid } }).status, 200);
    EXPECT_EQ(call("order.detail", Json { { "oid", oid } })["d"]["order"]["status"], 3);

    const std::string pending = call("plan.order", Json { { "pid", 1 }, { "period", "year_price" } })["d"]["oid"];
    EXPECT_EQ(call("order.cancel", Json { { "oid", pending } })["c"], 0);
    EXPECT_EQ(call("order.detail", Json { { "oid", pending } })["d"]["order"]["status"], 2);
    EXPECT_EQ(call("order.cancel", Json { { "oid", pending } })["c"], 4041);

    ASSERT_EQ(client_->control("POST", "/control/orders/plan_order", Json { { "uncertain", 1 } }).status, 200);
    EXPECT_EQ(
        call("plan.order", Json { { "pid", 1 }, { "period", "month_price" }, { "operation_id", "attempt-000000000000002" } })["c"], 5001);
    const Json repeat
        = call("plan.order", Json { { "pid", 1 }, { "period", "month_price" }, { "operation_id", "attempt-000000000000002" } });
    EXPECT_EQ(repeat["c"], 0) << "the order was opened before the uncertain answer";
    EXPECT_EQ(call("order.detail", Json { { "oid", repeat["d"]["oid"] } })["d"]["order"]["status"], 0);
}

TEST_F(ApiClientOperationsTest, DevicesStopAtTheLimit)
{
    const Json reg = call("device.register", Json { { "device_id", client_->deviceId() }, { "device_name", "test" } });
    EXPECT_EQ(reg["c"], 0);
    EXPECT_EQ(call("device.register", Json { { "device_id", "another" } })["c"], 4003);
    EXPECT_EQ(call("device.list")["d"]["devices"].size(), 1u);
}

TEST_F(ApiClientOperationsTest, RuleSetOperationsKeepTheAccountsSubscriptions)
{
    const Json list = call("user.list_rule_subscriptions", Json { { "accept_twrb_versions", { 1, 2 } } });
    EXPECT_EQ(list["d"]["subscriptions"].size(), 1u);
    EXPECT_EQ(list["d"]["default_groups"].size(), 3u);
    EXPECT_EQ(list["d"]["quota_subscriptions"], 5);
    const Json entries = Json::array({ { { "host", "domain:a.test" }, { "action", "proxy" } } });
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(call("user.create_rule_subscription_from_entries", Json { { "name", "n" }, { "entries", entries } })["c"], 0);
    EXPECT_EQ(call("user.create_rule_subscription_from_entries", Json { { "name", "n" }, { "entries", entries } })["c"], 4203);
    EXPECT_EQ(call("user.remove_rule_subscription", Json { { "id", "sub_missing" } })["c"], 4204);
    const Json preview
        = call("user.preview_rule_entries", Json { { "entries", { entries[0], { { "host", "has space" }, { "action", "proxy" } } } } });
    EXPECT_EQ(preview["d"]["entry_count"], 2);
    EXPECT_EQ(preview["d"]["accepted_count"], 1);
}

TEST_F(ApiClientOperationsTest, MiddlewareOriginsServeTheSameServiceWithFaultsOfTheirOwn)
{
    const Json origins = client_->control("GET", "/control/origins").json;
    ASSERT_EQ(origins["origins"].size(), 3u);
    const std::string url = origins["origins"][1]["url"];
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    auto bootstrapFrom = [&](int p) {
        httplib::SSLClient c("127.0.0.1", p);
        c.set_ca_cert_path((stateDir_ / "ca.pem").c_str());
        c.enable_server_certificate_verification(true);
        auto r = c.Get("/api/v3/client/bootstrap");
        return r ? r->status : -1;
    };
    EXPECT_EQ(bootstrapFrom(port), 200);
    ASSERT_EQ(
        client_->control("POST", "/control/origins/fault", Json { { "origin", "middleware-1" }, { "status", 503 }, { "count", 1 } }).status,
        200);
    EXPECT_EQ(bootstrapFrom(port), 503);
    EXPECT_EQ(bootstrapFrom(port), 200);
    EXPECT_EQ(bootstrapFrom(service_->apiPort()), 200);
    EXPECT_EQ(client_->control("POST", "/control/origins/fault", Json { { "origin", "nowhere" }, { "status", 503 } }).status, 400);
    EXPECT_EQ(client_->control("GET", "/control/origins").json["requests"]["middleware-1"], 3);
}

TEST_F(ApiClientOperationsTest, UserSubCarriesTheMultiPathConfigAndQualityReportsAreRecorded)
{
    const Json relays = call("user.sub")["d"]["mirel"]["relays"];
    ASSERT_EQ(relays.size(), 2u) << "the demo nodes' servers";
    EXPECT_EQ(relays[0]["address"], "127.0.0.1");
    EXPECT_TRUE(relays[0]["port"].is_number_integer());

    const Json sample = { { "relay_id", "r1" }, { "success", true }, { "rtt_ms", 40 }, { "loss_ppm", 250000 }, { "selected", true } };
    EXPECT_EQ(call("mirel.entry_probe_report", Json { { "samples", Json::array({ sample }) } })["c"], 0);
    Json noRtt = sample;
    noRtt.erase("rtt_ms");
    EXPECT_EQ(call("mirel.entry_probe_report", Json { { "samples", Json::array({ noRtt }) } })["c"], 0);
    Json badLoss = sample;
    badLoss["loss_ppm"] = 1000001;
    for (const Json& params : { Json::object(), Json { { "samples", Json::array() } }, Json { { "samples", Json::array({ badLoss }) } },
             Json { { "samples", Json::array({ "r1" }) } } })
        EXPECT_EQ(call("mirel.entry_probe_report", params)["c"], 4001) << params.dump();
    const Json recorded = client_->control("GET", "/control/mirel").json;
    EXPECT_EQ(recorded["reports"], Json::array({ sample, noRtt }));
    EXPECT_EQ(recorded["requests"].size(), 2u);

    ASSERT_EQ(client_->control("POST", "/control/mirel", Json { { "config", nullptr } }).status, 200);
    EXPECT_FALSE(call("user.sub")["d"].contains("mirel"));
    ASSERT_EQ(client_->control("POST", "/control/mirel", Json { { "config", " {\"relays\":[]} " } }).status, 200);
    EXPECT_EQ(call("user.sub")["d"]["mirel"], " {\"relays\":[]} ");
    EXPECT_EQ(client_->control("POST", "/control/mirel", Json { { "config", 5 } }).status, 400);
    ASSERT_EQ(client_->control("DELETE", "/control/mirel").status, 200);
    EXPECT_TRUE(client_->control("GET", "/control/mirel").json["reports"].empty());
}

} // namespace
} // namespace devservice::testing
