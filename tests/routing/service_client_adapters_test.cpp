// The routing services' neighbours over the service API client: the rule-set operations over
// the facade, the pack query, the blob origin and scope, the account scope.

#include "app/api/request_scope.h"
#include "app/api/rule_subscription_exception.h"
#include "app/api/rules_blob_guards.h"
#include "app/api/tarn_v2_api.h"
#include "app/routing/rule_sets/tarn_rule_set_api.h"
#include "app/routing/rules/airport_rule_blob_access.h"
#include "app/routing/rules/query_routing_rules_api.h"
#include "app/routing/session_rule_account_context.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_device_ids.h"
#include "tests/support/fake_key_manager.h"
#include "tests/support/fake_query_client.h"
#include "tests/support/fake_session_cache.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

class TarnRuleSetApiTest : public VirtualTimeTest {
protected:
    TarnRuleSetApiTest()
    {
        TarnV2Api::Dependencies deps;
        deps.query = &query;
        deps.sessions = &sessions;
        facade = std::make_unique<TarnV2Api>(deps);
        api = std::make_unique<TarnRuleSetApi>(*facade);
    }
    template <typename T> T run(QCoro::Task<T> task) { return awaitVirtual(clock(), std::move(task)); }
    const Json& paramsOf(const char* op) const
    {
        for (const auto& c : query.calls)
            if (c.op == QLatin1String(op))
                return c.params;
        static const Json none;
        return none;
    }

    FakeQueryClient query;
    FakeSessionCache sessions;
    std::unique_ptr<TarnV2Api> facade;
    std::unique_ptr<TarnRuleSetApi> api;
};

TEST_F(TarnRuleSetApiTest, EachOperationSendsItsParametersAndReadsItsReply)
{
    query.answers[QStringLiteral("user.list_rule_subscriptions")] = Json::parse(
        R"({"subscriptions":[{"id":"s1","name":"One","enabled":true,"sha256":"ab"}],"default_groups":[],"quota_subscriptions":5})");
    const RuleSubscriptionListReply list = run(api->listRuleSubscriptions());
    ASSERT_EQ(list.subscriptions.size(), 1);
    EXPECT_EQ(list.subscriptions[0].id, QStringLiteral("s1"));
    EXPECT_EQ(paramsOf("user.list_rule_subscriptions")["accept_twrb_versions"], Json::array({ 1, 2 }));

    query.answers[QStringLiteral("user.create_rule_subscription_from_entries")]
        = Json::parse(R"({"subscription":{"id":"s2","name":"Mine","default_action":"REJECT"}})");
    const RuleSubscription created = run(api->createRuleSubscriptionFromEntries(QStringLiteral("op-1"), QStringLiteral("Mine"),
        RuleSubscriptionAction::reject, { RuleEntry(QStringLiteral("a.example"), RuleEntryAction::block) }));
    EXPECT_EQ(created.id, QStringLiteral("s2"));
    EXPECT_EQ(created.defaultAction, RuleSubscriptionAction::reject);
    const Json& create = paramsOf("user.create_rule_subscription_from_entries");
    EXPECT_EQ(create["default_action"], "REJECT");
    EXPECT_EQ(create["operation_id"], "op-1");
    EXPECT_EQ(create["entries"], Json::parse(R"([{"host":"a.example","action":"block"}])"));

    query.answers[QStringLiteral("user.update_rule_entries")] = Json::parse(R"({"subscription":{"id":"s2","entry_count":1}})");
    EXPECT_EQ(run(api->updateRuleEntries(QStringLiteral("s2"), QStringLiteral("op-2"), {}, { QStringLiteral("a.example") },
                      { RuleEntry(QStringLiteral("b.example"), RuleEntryAction::proxy) }))
                  .id,
        QStringLiteral("s2"));
    const Json& update = paramsOf("user.update_rule_entries");
    EXPECT_EQ(update["remove"], Json::array({ "a.example" }));
    EXPECT_EQ(update["update"], Json::parse(R"([{"host":"b.example","action":"proxy"}])"));
    EXPECT_FALSE(update.contains("add")) << "an empty list is not sent";

    query.answers[QStringLiteral("user.update_rule_subscription")] = Json::parse(R"({"subscription":{"id":"s2","priority":3}})");
    EXPECT_EQ(run(api->updateRuleSubscription(QStringLiteral("s2"), std::nullopt, 3)).priority, 3);
    EXPECT_EQ(paramsOf("user.update_rule_subscription"), Json::parse(R"({"id":"s2","priority":3})"));

    run(api->setDefaultRuleGroupEnabled(QStringLiteral("airport_block"), false));
    EXPECT_EQ(paramsOf("user.set_default_rule_group_enabled"), Json::parse(R"({"group_id":"airport_block","enabled":false})"));

    query.answers[QStringLiteral("user.list_rule_entries")]
        = Json::parse(R"({"entries":[{"host":"b.example","action":"proxy"}],"total_entries":4,"next_cursor":"1"})");
    const RuleEntryPage page = run(api->listRuleEntries(QStringLiteral("s2"), QStringLiteral("0"), 1, RuleEntryAction::proxy));
    EXPECT_EQ(page.nextCursor, QStringLiteral("1"));
    ASSERT_EQ(page.entries.size(), 1);
    EXPECT_EQ(paramsOf("user.list_rule_entries"), Json::parse(R"({"id":"s2","cursor":"0","limit":1,"action":"proxy"})"));

    query.answers[QStringLiteral("user.preview_rule_entries")] = Json::parse(R"({"entry_count":2})");
    EXPECT_EQ(run(api->previewRuleEntries({ QStringLiteral("a.example"), QStringLiteral("b.example") }))["entry_count"], 2);
    EXPECT_EQ(paramsOf("user.preview_rule_entries")["entries"], Json::array({ "a.example", "b.example" }));

    run(api->removeRuleSubscription(QStringLiteral("s2")));
    EXPECT_EQ(paramsOf("user.remove_rule_subscription"), Json::parse(R"({"id":"s2"})"));
}

TEST_F(TarnRuleSetApiTest, TheDetailActionsSendTheirParameters)
{
    query.answers[QStringLiteral("user.refresh_rule_subscriptions")]
        = Json::parse(R"({"subscriptions":[{"id":"s1","was_updated":true}],"default_groups":[]})");
    EXPECT_EQ(run(api->refreshRuleSubscriptions({ QStringLiteral("s1") }))["subscriptions"][0]["was_updated"], true);
    EXPECT_EQ(paramsOf("user.refresh_rule_subscriptions"), Json::parse(R"({"ids":["s1"],"accept_twrb_versions":[1,2]})"));

    query.answers[QStringLiteral("user.fork_rule_subscription")]
        = Json::parse(R"({"subscription":{"id":"s1","source":"user_managed","entry_count":4}})");
    EXPECT_EQ(run(api->forkRuleSubscription(QStringLiteral("s1"))).entryCount, 4);
    EXPECT_EQ(paramsOf("user.fork_rule_subscription"), Json::parse(R"({"id":"s1","accept_twrb_versions":[1,2]})"));

    query.answers[QStringLiteral("user.fork_default_rule_group")] = Json::parse(R"({"id":"s9","name":"Copy"})");
    EXPECT_EQ(run(api->forkDefaultRuleGroup(QStringLiteral("airport_block"))).id, QStringLiteral("s9")) << "a bare record reply";
    EXPECT_EQ(paramsOf("user.fork_default_rule_group"), Json::parse(R"({"group_id":"airport_block","accept_twrb_versions":[1,2]})"));
}

TEST_F(TarnRuleSetApiTest, AServiceRefusalArrivesAsTheRuleSetError)
{
    query.failures[QStringLiteral("user.remove_rule_subscription")]
        = std::make_exception_ptr(EncryptedHttpException(QStringLiteral("not deletable"), 4206));
    try {
        run(api->removeRuleSubscription(QStringLiteral("s1")));
        FAIL() << "no refusal";
    } catch (const RuleSubscriptionException& e) {
        EXPECT_EQ(e.serviceCode(), 4206);
    }
}

TEST(QueryRoutingRulesApiTest, ThePackQueryGoesThroughTheQueryClient)
{
    FakeQueryClient query;
    query.answers[QStringLiteral("user.routing_rules")] = Json::parse(R"({"format":"json","version":"v1"})");
    QueryRoutingRulesApi api(query, []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("st_1"); });
    EXPECT_EQ(awaitTaskReal(api.queryRoutingRules(Json { { "accept_formats", { "twrb-v1" } } }))["version"], "v1");
    ASSERT_EQ(query.calls.size(), 1);
    EXPECT_EQ(query.calls[0].op, QStringLiteral("user.routing_rules"));
    EXPECT_EQ(query.calls[0].params["accept_formats"], Json::array({ "twrb-v1" }));
    EXPECT_EQ(awaitTaskReal(api.sessionToken()), QStringLiteral("st_1"));
}

class AirportRuleBlobAccessTest : public VirtualTimeTest {
protected:
    AirportRuleBlobAccessTest()
    {
        devices.id = QStringLiteral("dev-1");
        keys.currentKeyId = QStringLiteral("k_1");
        keys.token = QStringLiteral("st_1");
    }
    RuleBlobScope capture() { return awaitVirtual(clock(), access.captureScope(QStringLiteral(" T1 "))); }
    QString failureOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const RulesBlobHttpError& e) {
            return e.message();
        }
        return QStringLiteral("no failure");
    }

    std::optional<QString> origin = QStringLiteral("https://api.example");
    qint64 bootstrap = 4;
    QString tenant = QStringLiteral("T1");
    FakeSessionCache sessions;
    RequestScope scope { [this] { return tenant; }, sessions };
    FakeDeviceIds devices;
    FakeKeyManager keys;
    AirportRuleBlobAccess access { AirportRuleBlobAccess::Neighbours {
        [this] { return origin; }, [this] { return bootstrap; }, scope, devices, keys } };
};

TEST_F(AirportRuleBlobAccessTest, BlobsGoToTheTrustedOriginOnly)
{
    EXPECT_EQ(access.blobUrl({ QStringLiteral("api"), QStringLiteral("rules"), QStringLiteral("a b.twrb") }).toString(QUrl::FullyEncoded),
        QStringLiteral("https://api.example/api/rules/a%20b.twrb"));
    origin = QStringLiteral("http://api.example");
    EXPECT_EQ(failureOf([this] { access.blobUrl({ QStringLiteral("x") }); }), QStringLiteral("V3 blob origin unavailable"));
    origin.reset();
    EXPECT_EQ(failureOf([this] { access.blobUrl({ QStringLiteral("x") }); }), QStringLiteral("V3 blob origin unavailable"));
}

TEST_F(AirportRuleBlobAccessTest, TheScopeIsTakenOnceAndCheckedAgainstTheCurrentOne)
{
    const RuleBlobScope taken = capture();
    EXPECT_EQ(taken.airportId, QStringLiteral("T1"));
    EXPECT_EQ(taken.bootstrapGeneration, 4);
    EXPECT_EQ(taken.sessionGeneration, 1);
    EXPECT_EQ(taken.deviceId, QStringLiteral("dev-1"));
    EXPECT_EQ(taken.keyId, QStringLiteral("k_1"));
    EXPECT_EQ(taken.token, QStringLiteral("st_1"));
    EXPECT_EQ(keys.keyReads, 0) << "a held key is not loaded again";
    EXPECT_EQ(failureOf([&] { access.checkScope(taken); }), QStringLiteral("no failure"));

    sessions.invalidate();
    EXPECT_EQ(failureOf([&] { access.checkScope(taken); }), QStringLiteral("V3 blob request scope superseded")) << "a new session";
    sessions.currentGeneration = 1;
    bootstrap = 5;
    EXPECT_EQ(failureOf([&] { access.checkScope(taken); }), QStringLiteral("V3 blob request scope superseded")) << "a new bootstrap";
    bootstrap = 4;
    tenant = QStringLiteral("T2");
    EXPECT_EQ(failureOf([&] { access.checkScope(taken); }), QStringLiteral("V3 blob request scope superseded")) << "another tenant";
}

TEST_F(AirportRuleBlobAccessTest, AMissingKeyIsLoadedFirstAndASignedOutScopeIsRefused)
{
    keys.currentKeyId.clear();
    keys.key = QByteArray(32, 'k');
    keys.token.reset();
    EXPECT_EQ(failureOf([this] { capture(); }), QStringLiteral("V3 blob request scope superseded"));
    EXPECT_EQ(keys.keyReads, 1);
}

TEST(SessionRuleAccountContextTest, TheScopeAndAccountComeFromTheSession)
{
    FakeSessionCache sessions;
    sessions.currentGeneration = 7;
    RequestScope scope([] { return QStringLiteral(" T9 "); }, sessions);
    std::optional<QString> account = QStringLiteral("u-1");
    SessionRuleAccountContext context(scope, [&] { return account; });
    EXPECT_EQ(context.currentAirportId(), QStringLiteral("T9"));
    EXPECT_EQ(context.sessionGeneration(), 7);
    EXPECT_EQ(context.sessionAccountId(), QStringLiteral("u-1"));
    account = QStringLiteral("  ");
    EXPECT_FALSE(context.sessionAccountId()) << "a blank identifier is nobody";
    account.reset();
    EXPECT_FALSE(context.sessionAccountId());
}

} // namespace
