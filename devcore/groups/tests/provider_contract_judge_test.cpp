#include <gtest/gtest.h>

#include "devcore/groups/routing/provider_contract_judge.h"

using devcore::Json;
using devcore::ProviderContractJudge;

namespace {

Json contract()
{
    Json mutations = Json::array({
        Json { { "action", "device.heartbeat" }, { "route", "session" }, { "path", "/api/v3/client/query" }, { "requires_session", true },
            { "durable", false }, { "max_response_bytes", 65536 } },
        Json { { "action", "qr.init" }, { "route", "pre_auth" }, { "path", "/api/v3/client/pre-auth/query" }, { "requires_session", false },
            { "durable", true }, { "max_response_bytes", 65536 } },
    });
    Json c = Json::object();
    c["schema"] = "client-contract@1";
    c["airport_id"] = "AIRPORT_3B71E9D04A62";
    c["contract_version"] = 1;
    c["contract_revision"] = 4;
    c["schema_version"] = 1;
    c["core_abi_version"] = 2;
    c["query_path"] = "/api/v3/client/query";
    c["fallback_path"] = nullptr;
    c["v2_fallback_allowed"] = false;
    c["authenticated_read_actions"] = Json::array({ "user.info", "entry.pool.page" });
    c["identity"] = { { "mutations", mutations } };
    return c;
}

TEST(ProviderContractJudge, AValidContractSelectsV3WithItsRoutes)
{
    Json doc = ProviderContractJudge::selectContract(contract().dump(), 1, 1700000000);
    EXPECT_EQ(doc["decision"], "use_v3");
    EXPECT_FALSE(doc["reason_code"].get<std::string>().empty());
    EXPECT_EQ(doc["core_abi_version"], 2);
    EXPECT_EQ(doc["contract_revision"], 4);
    EXPECT_EQ(doc["query_path"], "/api/v3/client/query");
    EXPECT_TRUE(doc.contains("fallback_path") && doc["fallback_path"].is_null());
    EXPECT_EQ(doc["v2_fallback_allowed"], false);
    EXPECT_EQ(doc["authenticated_read_actions"], contract()["authenticated_read_actions"]);

    // The service's reply envelope around the contract is accepted too.
    Json wrapped = { { "code", 0 }, { "message", "ok" }, { "data", contract() } };
    EXPECT_EQ(ProviderContractJudge::selectContract(wrapped.dump(), 1, 0)["decision"], "use_v3");
}

TEST(ProviderContractJudge, ABrokenContractIsBlockedWithItsReason)
{
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        const char* reason;
    } cases[] = {
        { "abi 3", [](Json& c) { c["core_abi_version"] = 3; }, "provider_v3_core_abi_unsupported" },
        { "schema", [](Json& c) { c["schema"] = "client-contract@2"; }, "provider_v3_contract_schema_unsupported" },
        { "query path", [](Json& c) { c["query_path"] = "/api/v2/query"; }, "provider_v3_contract_route_invalid" },
        { "fallback without path", [](Json& c) { c["v2_fallback_allowed"] = true; }, "provider_v3_contract_route_invalid" },
        { "missing fallback", [](Json& c) { c.erase("fallback_path"); }, "provider_v3_contract_route_invalid" },
        { "read list", [](Json& c) { c["authenticated_read_actions"].push_back(7); }, "provider_v3_contract_reads_invalid" },
        { "expired", [](Json& c) { c["expires_at"] = 100; }, "provider_v3_contract_expired" },
    };
    for (const auto& c : cases) {
        Json doc = contract();
        c.change(doc);
        Json reply = ProviderContractJudge::selectContract(doc.dump(), 1, 1000);
        EXPECT_EQ(reply["decision"], "blocked") << c.what;
        EXPECT_EQ(reply["reason_code"], c.reason) << c.what;
    }
    EXPECT_EQ(ProviderContractJudge::selectContract("[1]", 1, 0)["decision"], "blocked");
    EXPECT_EQ(ProviderContractJudge::selectContract(contract().dump(), 2, 0)["decision"], "blocked");
}

TEST(ProviderContractJudge, MutationRoutesComeFromTheManifestAndUnknownOnesAreBlocked)
{
    const std::string manifest = contract()["identity"]["mutations"].dump();
    Json heartbeat = ProviderContractJudge::selectMutation("device.heartbeat", manifest);
    EXPECT_EQ(heartbeat["decision"], "use_v3");
    EXPECT_EQ(heartbeat["action"], "device.heartbeat");
    EXPECT_EQ(heartbeat["path"], "/api/v3/client/query");
    EXPECT_EQ(heartbeat["requires_session"], true);
    EXPECT_EQ(heartbeat["durable"], false);
    EXPECT_EQ(heartbeat["max_response_bytes"], 65536);

    EXPECT_EQ(ProviderContractJudge::selectMutation("plan.order", manifest)["reason_code"], "provider_v3_mutation_unknown");
    EXPECT_EQ(ProviderContractJudge::selectMutation("plan.order", manifest)["decision"], "blocked");
    EXPECT_EQ(ProviderContractJudge::selectMutation("device.heartbeat", "{}")["decision"], "blocked");
    Json broken = contract()["identity"]["mutations"];
    broken[0]["path"] = "/elsewhere";
    EXPECT_EQ(ProviderContractJudge::selectMutation("device.heartbeat", broken.dump())["decision"], "blocked");
}

TEST(ProviderContractJudge, RepliesAreAcceptedOnlyAsWellFormedEnvelopes)
{
    const std::string receipt
        = R"({"v":2,"c":0,"m":"","d":{},"operation_receipt":{"id":"d476a11d-0d71-4820-a815-4ac1bdc5d810","created_at":1700,"state":"completed"}})";
    struct Case {
        const char* op;
        int status;
        std::string body;
        bool fallback;
        const char* decision;
    } cases[] = {
        { "device.checkin", 200, receipt, false, "accept" },
        { "device.checkin", 200, R"({"v":2,"c":2001,"m":"already checked in","d":{}})", false, "accept" },
        { "user.sub", 200, R"({"v":2,"c":0,"m":"","d":{"raw":"","entitlement_generation":1}})", false, "accept" },
        { "user.sub", 200, R"({"v":2,"c":0,"m":"","d":{"raw":"","entitlement_generation":0}})", false, "reject" },
        { "user.info", 200, R"({"c":0,"m":"ok","d":null})", false, "accept" },
        { "user.info", 200, R"({"c":"0","m":"ok"})", false, "reject" },
        { "user.info", 200, R"({"c":0,"m":"ok","d":[1]})", false, "reject" },
        { "user.info", 200, R"([{"c":0}])", false, "reject" },
        { "user.info", 200, "not json", false, "reject" },
        { "user.info", 200, R"({"c":0,"m":"","operation_receipt":{"id":"","created_at":1,"state":"completed"}})", false, "reject" },
        { "user.info", 503, R"({"c":0,"m":""})", false, "reject" },
        { "user.info", 503, R"({"c":0,"m":""})", true, "fallback_v2" },
        { "", 200, R"({"c":0,"m":""})", false, "reject" },
    };
    for (const auto& c : cases) {
        Json verdict = ProviderContractJudge::validateResponse(c.op, c.status, c.body, c.fallback);
        EXPECT_EQ(verdict["decision"], c.decision) << c.op << " " << c.status << " " << c.body;
        EXPECT_FALSE(verdict["reason_code"].get<std::string>().empty());
    }
}

} // namespace
