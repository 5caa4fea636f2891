#include "app/api/api_exception.h"
#include "app/api/session_cache_stale.h"
#include "app/api/tarn_v2_api.h"
#include "app/nodes/query_client_holder.h"
#include "app/nodes/subscription_access_exception.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_query_client.h"
#include "tests/support/fake_session_cache.h"

#include <gtest/gtest.h>

namespace {

class QueryClientHolderTest : public VirtualTimeTest {
protected:
    QueryClientHolderTest()
    {
        TarnV2Api::Dependencies deps;
        deps.query = &query;
        deps.sessions = &sessions;
        api = std::make_unique<TarnV2Api>(deps);
    }
    template <typename T> T run(QCoro::Task<T> task) { return awaitVirtual(clock(), std::move(task)); }

    FakeQueryClient query;
    FakeSessionCache sessions;
    std::unique_ptr<TarnV2Api> api;
};

TEST_F(QueryClientHolderTest, HandsOnTheEncryptedApisErrorAsAnApiException)
{
    QueryClientHolder holder(std::move(api));
    EncryptedHttpFlags flags;
    flags.serverVerified = true;
    flags.replyStatus = 200;
    EncryptedHttpException refused(QStringLiteral("wrong password"), 1003, flags);
    refused.setTraceId(QStringLiteral("trace-1"));
    query.failures[QStringLiteral("auth.login")] = std::make_exception_ptr(refused);
    try {
        run(holder.login(Json { { "email", "a@b" } }));
        ADD_FAILURE() << "the login did not fail";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.serviceCode(), 1003);
        EXPECT_EQ(e.message(), QStringLiteral("wrong password"));
        EXPECT_TRUE(e.serverVerified());
        EXPECT_EQ(e.replyStatus(), 200);
        EXPECT_EQ(e.traceId(), QStringLiteral("trace-1"));
    }
    EXPECT_EQ(query.calls.back().op, QStringLiteral("auth.login"));
    EXPECT_EQ(query.calls.back().params, (Json { { "email", "a@b" } }));

    // Any other error passes unchanged.
    query.failures[QStringLiteral("user.sub")] = std::make_exception_ptr(SessionCacheStale());
    EXPECT_THROW(run(holder.rawSubscriptionSource()), SessionCacheStale);
    query.failures.remove(QStringLiteral("user.sub"));
    // The source is the raw content behind its marker; an expired or exhausted plan is refused.
    query.answers[QStringLiteral("user.sub")] = Json { { "raw", "c3M6Ly8=" } };
    EXPECT_EQ(run(holder.rawSubscriptionSource(true)), QStringLiteral("tarn-v2-raw://c3M6Ly8="));
    const std::string exhausted = QByteArray("trojan://x@traffic-exceeded@127.0.0.1:9#t\n").toBase64().toStdString();
    query.answers[QStringLiteral("user.sub")] = Json { { "raw", exhausted } };
    try {
        run(holder.rawSubscriptionSource(true));
        ADD_FAILURE() << "an exhausted plan gave a source";
    } catch (const SubscriptionAccessException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("subscription_quota_exceeded"));
    }
    query.answers[QStringLiteral("user.sub")] = Json { { "raw", "" }, { "subscription_expired", "yes" } };
    EXPECT_THROW(run(holder.rawSubscriptionSource(true)), SubscriptionAccessException);
    query.answers[QStringLiteral("user.info")] = Json { { "u", { { "id", 7 } } } };
    EXPECT_EQ(run(holder.userInfo()), (Json { { "id", 7 } }));
}

} // namespace
