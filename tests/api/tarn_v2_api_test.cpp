#include "app/api/api_errors.h"
#include "app/api/api_exception.h"
#include "app/api/client_observation_error.h"
#include "app/api/normalize_order.h"
#include "app/api/rule_subscription_exception.h"
#include "app/api/session_cache_stale.h"
#include "app/api/tarn_v2_api.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_query_client.h"
#include "tests/support/fake_session_cache.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

class TarnV2ApiTest : public VirtualTimeTest {
protected:
    TarnV2ApiTest()
    {
        TarnV2Api::Dependencies deps;
        deps.query = &query;
        deps.sessions = &sessions;
        deps.markSessionValidated = [this](qint64 g) { validated.append(g); };
        deps.recheckEntryPool = [this] { ++rechecks; };
        api = std::make_unique<TarnV2Api>(deps);
    }
    template <typename T> T run(QCoro::Task<T> task) { return awaitVirtual(clock(), std::move(task)); }

    FakeQueryClient query;
    FakeSessionCache sessions;
    QList<qint64> validated;
    int rechecks = 0;
    std::unique_ptr<TarnV2Api> api;
};

TEST_F(TarnV2ApiTest, UserInfoCallsOfOneSessionShareOneRequest)
{
    query.held.insert(QStringLiteral("user.info"));
    Future<Json> a = api->userInfoCached();
    Future<Json> b = api->userInfoCached();
    EXPECT_EQ(query.count("user.info"), 1);
    sessions.invalidate();
    Future<Json> c = api->userInfoCached();
    EXPECT_EQ(query.count("user.info"), 2);
    query.release(QStringLiteral("user.info"), Json { { "u", { { "id", 1 } } } });
    ASSERT_TRUE(a.isReady() && b.isReady());
    EXPECT_THROW(a.result(), SessionCacheStale);
    EXPECT_EQ(sessions.userInfoStores, 0);
    query.release(QStringLiteral("user.info"), Json { { "u", { { "id", 2 } } } });
    EXPECT_EQ(c.result(), (Json { { "id", 2 } }));
    EXPECT_EQ(sessions.userInfo, (Json { { "id", 2 } }));
    EXPECT_EQ(validated, QList<qint64> { 2 });
}

TEST_F(TarnV2ApiTest, UserInfoWithoutAUserObject)
{
    query.answers[QStringLiteral("user.info")] = Json { { "email", "a@b" } };
    EXPECT_EQ(run(api->fetchUserInfo(sessions.generation())), (Json { { "email", "a@b" } }));
    EXPECT_EQ(sessions.userInfoStores, 1);
    query.answers[QStringLiteral("user.info")] = Json::object();
    EXPECT_EQ(run(api->fetchUserInfo(sessions.generation())), Json::object());
    EXPECT_EQ(sessions.userInfoStores, 1);
    query.answers[QStringLiteral("user.info")] = Json { { "u", "text" } };
    EXPECT_THROW(run(api->fetchUserInfo(sessions.generation())), ApiFormatError);
}

TEST_F(TarnV2ApiTest, AForcedSubscriptionRefreshAsksAfterTheRunningOne)
{
    query.held.insert(QStringLiteral("user.sub"));
    Future<Json> plain = api->userSub();
    Future<Json> forced = api->userSub(true);
    Future<Json> forcedToo = api->userSub(true);
    EXPECT_EQ(query.count("user.sub"), 1);
    query.release(QStringLiteral("user.sub"), Json { { "n", 1 } });
    EXPECT_EQ(plain.result(), (Json { { "n", 1 } }));
    EXPECT_EQ(query.count("user.sub"), 2);
    query.release(QStringLiteral("user.sub"), Json { { "n", 2 } });
    EXPECT_EQ(forced.result(), (Json { { "n", 2 } }));
    EXPECT_EQ(forcedToo.result(), (Json { { "n", 2 } }));
    EXPECT_EQ(query.count("user.sub"), 2);
    EXPECT_EQ(rechecks, 2);
}

TEST_F(TarnV2ApiTest, OrdersAreNormalised)
{
    query.answers[QStringLiteral("order.list")]
        = Json { { "items", { { { "tradeNo", "A1" }, { "status", "paid" }, { "plan_name", "Pro" } }, 5 } } };
    const Json orders = run(api->listOrders());
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["trade_no"], "A1");
    EXPECT_EQ(orders[0]["status"], 3);
    EXPECT_EQ(orders[0]["plan"], (Json { { "name", "Pro" } }));
    query.answers[QStringLiteral("order.list")] = Json { { "items", "none" } };
    EXPECT_EQ(run(api->listOrders()), Json::array());
    query.answers[QStringLiteral("order.list")] = Json::object();
    EXPECT_EQ(run(api->listOrders()), Json::array());
}

TEST(NormalizeOrder, StatusesAndNames)
{
    const std::pair<Json, int> statuses[] = { { 0, 0 }, { 4, 4 }, { 7, 2 }, { -1, 2 }, { " Pending ", 0 }, { "processing", 1 },
        { "CANCELED", 2 }, { "refunded", 2 }, { "succeeded", 3 }, { "discounted", 4 }, { "3", 3 }, { "weird", 2 }, { Json(), 2 } };
    for (const auto& [status, expected] : statuses)
        EXPECT_EQ(normalizeOrder(Json { { "status", status } })["status"], expected) << compactJsonStd(status);
    const Json o = normalizeOrder(
        Json { { "oid", "X" }, { "amount", 9 }, { "createdAt", 1 }, { "planId", 2 }, { "paidAt", 3 }, { "plan", { { "name", "P" } } } });
    EXPECT_EQ(o["trade_no"], "X");
    EXPECT_EQ(o["total_amount"], 9);
    EXPECT_EQ(o["created_at"], 1);
    EXPECT_EQ(o["plan_id"], 2);
    EXPECT_EQ(o["paid_at"], 3);
    EXPECT_EQ(o["plan"], (Json { { "name", "P" } }));
    EXPECT_EQ(normalizeOrder(Json::object())["trade_no"], "");
}

TEST_F(TarnV2ApiTest, RuleEntryUpdatesSendOnlyWhatIsThere)
{
    query.answers[QStringLiteral("user.update_rule_entries")] = Json { { "subscription", { { "id", "s1" } } } };
    EXPECT_EQ(run(api->updateRuleEntries(QStringLiteral("s1"), QStringLiteral("   "), Json::array(), {}, Json::array())),
        (Json { { "id", "s1" } }));
    EXPECT_EQ(query.calls.back().params, (Json { { "id", "s1" }, { "accept_twrb_versions", { 1, 2 } } }));
    run(api->updateRuleEntries(QStringLiteral("s1"), QStringLiteral(" op-1 "),
        Json::array({ { { "host", "a.test" }, { "action", "proxy" } } }), { QStringLiteral("b.test") }, Json::array()));
    QStringList keys;
    for (auto it = query.calls.back().params.begin(); it != query.calls.back().params.end(); ++it)
        keys.append(toQString(it.key()));
    EXPECT_EQ(keys,
        (QStringList { QStringLiteral("id"), QStringLiteral("accept_twrb_versions"), QStringLiteral("operation_id"), QStringLiteral("add"),
            QStringLiteral("remove") }));
    EXPECT_EQ(query.calls.back().params["operation_id"], "op-1");
    query.answers[QStringLiteral("user.update_rule_entries")] = Json { { "id", "whole" } };
    EXPECT_EQ(run(api->updateRuleEntries(QStringLiteral("s1"), QString(), Json::array(), {}, Json::array())), (Json { { "id", "whole" } }));
}

TEST_F(TarnV2ApiTest, RuleServiceCodesBecomeRuleSubscriptionErrors)
{
    struct Case {
        std::exception_ptr error;
        bool mapped;
        qint64 code;
    };
    const Case cases[] = {
        { std::make_exception_ptr(EncryptedHttpException(QStringLiteral("quota"), 4201)), true, 4201 },
        { std::make_exception_ptr(EncryptedHttpException(QStringLiteral("limit"), 4299)), true, 4299 },
        { std::make_exception_ptr(EncryptedHttpException(QStringLiteral("x"), 4200)), false, 0 },
        { std::make_exception_ptr(EncryptedHttpException(QStringLiteral("x"), 4300)), false, 0 },
        { std::make_exception_ptr(ApiException(EncryptedHttpException(QStringLiteral("preview expired"), 4210))), true, 4210 },
        // A code in an error's text decides nothing.
        { std::make_exception_ptr(ApiStateError(QStringLiteral("preview expired (4210)"))), false, 0 },
        { std::make_exception_ptr(ApiStateError(QStringLiteral("nothing here"))), false, 0 },
    };
    for (const Case& c : cases) {
        query.failures[QStringLiteral("user.remove_rule_subscription")] = c.error;
        try {
            run(api->removeRuleSubscription(QStringLiteral("s1")));
            ADD_FAILURE();
        } catch (const RuleSubscriptionException& e) {
            EXPECT_TRUE(c.mapped);
            EXPECT_EQ(e.serviceCode(), c.code);
        } catch (const AppError&) {
            EXPECT_FALSE(c.mapped);
        }
    }
}

TEST_F(TarnV2ApiTest, OperationsCarryTheirParameters)
{
    run(api->listRuleSubscriptions());
    EXPECT_EQ(query.calls.back().params, (Json { { "accept_twrb_versions", { 1, 2 } } }));
    run(api->createRuleSubscriptionFromEntries(QStringLiteral("op"), QStringLiteral("Mine"), QStringLiteral("PROXY"), Json::array()));
    EXPECT_EQ(query.calls.back().params,
        (Json { { "operation_id", "op" }, { "name", "Mine" }, { "default_action", "PROXY" }, { "entries", Json::array() },
            { "accept_twrb_versions", { 1, 2 } } }));
    run(api->reportEntryProbe(Json::array({ 1 })));
    EXPECT_EQ(query.calls.back().op, QStringLiteral("mirel.entry_probe_report"));
    EXPECT_EQ(query.calls.back().params, (Json { { "samples", { 1 } } }));
    run(api->registerDevice(Json { { "device_id", "d" } }, [](Json) -> QCoro::Task<void> { co_return; }));
    EXPECT_TRUE(query.calls.back().withReply);
    run(api->listDevices(Json { { "page", 1 }, { "page_size", 1000 } }));
    EXPECT_EQ(query.calls.back().op, QStringLiteral("device.list"));
    sessions.caps[QStringLiteral("coupon_check")] = true;
    EXPECT_TRUE(api->cachedFlag(QStringLiteral("coupon_check")));
    EXPECT_FALSE(api->cachedFlag(QStringLiteral("order_cancel")));
}

TEST_F(TarnV2ApiTest, ObservationsAreSentInTheirGeneration3Form)
{
    query.answers[QStringLiteral("client.telemetry.ingest")] = Json { { "acknowledged", true }, { "accepted", 0 }, { "rejected", 0 } };
    query.answers[QStringLiteral("client.crash.report")] = Json { { "acknowledged", true }, { "accepted", 1 } };
    run(api->sendFlowEvents(
        Json { { "payload_id", " p1 " }, { "batch_seq", 4294967296 }, { "events", Json::array() }, { "delivery_health", "x" } }));
    EXPECT_EQ(query.calls.back().op, QStringLiteral("client.telemetry.ingest"));
    EXPECT_EQ(query.calls.back().params,
        (Json { { "kind", "flow" }, { "payload_id", "p1" }, { "batch_seq", 0 }, { "batch_total", 1 }, { "events", Json::array() } }));
    EXPECT_THROW(run(api->sendFlowEvents(Json { { "payload_id", " " }, { "events", Json::array() } })), ApiStateError);
    run(api->sendCrashReport(
        Json { { "crash_id", "c1" }, { "device_id", "d" }, { "timestamp", 1 }, { "extra", { { "k", 1 } } }, { "logs", "l" } }));
    EXPECT_EQ(query.calls.back().params, (Json { { "crash_id", "c1" }, { "logs", "l" }, { "extra_data", { { "k", 1 } } } }));
    EXPECT_THROW(run(api->sendCrashReport(Json { { "crash_id", "" } })), ApiStateError);
    query.answers[QStringLiteral("client.telemetry.preauth")] = Json { { "acknowledged", true }, { "accepted", 1 }, { "rejected", 0 } };
    run(api->sendPreAuthEvent(Json { { "event_id", "e1" }, { "user_id", "u" } }));
    EXPECT_EQ(query.calls.back().op, QStringLiteral("client.telemetry.preauth"));
    EXPECT_EQ(query.calls.back().params["events"], Json::array({ Json { { "event_id", "e1" } } }));
    query.answers[QStringLiteral("client.telemetry.ingest")] = Json { { "acknowledged", true }, { "accepted", 0 }, { "rejected", 1 } };
    EXPECT_THROW(run(api->sendEvent(Json { { "event_id", "e2" } })), ClientObservationError) << "a rejection that is not final";
}

} // namespace
