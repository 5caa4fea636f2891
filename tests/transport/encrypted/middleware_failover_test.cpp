#include "app/api/api_errors.h"
#include "app/api/middleware_manager.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/last_middleware_failure.h"
#include "app/transport/middleware_failover.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_maybe_sent_exception.h"
#include "app/transport/tether_network_exception.h"
#include "app/transport/tls_error.h"
#include "tests/support/await_task.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

TEST(MiddlewareFailoverPredicates, RetryableStatus)
{
    const auto never = MiddlewareFailover::StatusPredicate();
    const auto always = [](int, const QString&) { return true; };
    struct Case {
        int status;
        bool withPredicate;
        bool retryable;
    };
    const Case cases[] = { { 408, false, true }, { 500, false, true }, { 503, false, true }, { 599, false, true }, { 404, false, false },
        { 429, false, false }, { 200, false, false }, { 600, false, false }, { 503, true, false }, { 408, true, false },
        { 200, true, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(MiddlewareFailover::isRetryableStatus(
                      QString(), c.withPredicate ? MiddlewareFailover::StatusPredicate(always) : never, c.status),
            c.retryable);
    }
}

TEST(MiddlewareFailoverPredicates, OnlyHostsReachTheLog)
{
    EXPECT_EQ(MiddlewareFailover::safeUrlHost(QStringLiteral("https://API.Example.test:8443/api/v3/client/query?token=x")),
        QStringLiteral("api.example.test"));
    EXPECT_EQ(MiddlewareFailover::safeUrlHost(QStringLiteral("not a url")), QStringLiteral("<unparseable-url>"));
}

// A post that answers from a script, one step per attempt.
class MiddlewareFailoverTest : public VirtualTimeTest {
protected:
    using Step = std::function<TetherResponse(const QString& url, const Json& body)>;

    MiddlewareFailoverTest()
    {
        LastMiddlewareFailure::current().reset();
        MiddlewareFailover::Dependencies deps;
        deps.post = [this](QString url, Json body, HttpHeaders, Duration timeout) -> QCoro::Task<TetherResponse> {
            posted.append(url);
            bodies.push_back(body);
            timeouts.push_back(timeout);
            if (steps.empty())
                throw SocketError(QStringLiteral("no script"));
            Step step = steps.front();
            steps.pop_front();
            co_return step(url, body);
        };
        deps.middleware = &manager;
        deps.ensureScope = [this](const QString& tenant, qint64 generation) {
            if (tenant != QLatin1String("T1") || generation != scopeGeneration)
                throw RequestScopeChanged();
        };
        deps.baseUrls = [this] { return candidates; };
        failover = std::make_unique<MiddlewareFailover>(std::move(deps));
    }

    MiddlewareFailover::Run run(bool allowRetry = true)
    {
        MiddlewareFailover::Run r;
        r.allowRetry = allowRetry;
        r.apiPath = QStringLiteral("/api/v3/client/query");
        r.buildBody = [this] { return Json { { "seal", ++sealed } }; };
        r.sessionGeneration = 1;
        r.tenantId = QStringLiteral("T1");
        r.label = QStringLiteral("v3 query user.info");
        return r;
    }

    MiddlewareResponse go(MiddlewareFailover::Run r) { return awaitVirtual(clock(), failover->run(std::move(r))); }

    static Step answer(int status, const char* body)
    {
        return [status, body](const QString&, const Json&) { return TetherResponse { status, QString::fromUtf8(body), {} }; };
    }
    template <typename E> static Step fail(E e)
    {
        return [e](const QString&, const Json&) -> TetherResponse { throw e; };
    }

    MiddlewareManager manager { &clock() };
    std::unique_ptr<MiddlewareFailover> failover;
    QStringList candidates { QStringLiteral("https://a.test"), QStringLiteral("https://b.test") };
    std::deque<Step> steps;
    QStringList posted;
    std::vector<Json> bodies;
    std::vector<Duration> timeouts;
    int sealed = 0;
    qint64 scopeGeneration = 1;
};

TEST_F(MiddlewareFailoverTest, NoCandidateFailsAtOnceWithoutARecord)
{
    candidates.clear();
    try {
        go(run());
        ADD_FAILURE();
    } catch (const EncryptedHttpException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("No middleware available"));
        EXPECT_EQ(e.serviceCode(), 0);
    }
    EXPECT_TRUE(posted.isEmpty());
    EXPECT_FALSE(LastMiddlewareFailure::current().has_value());
}

TEST_F(MiddlewareFailoverTest, TheOnlyCandidateAnswering503EndsTheRunWithThatAnswer)
{
    candidates = { QStringLiteral("https://a.test") };
    steps = { answer(503, "busy") };
    const MiddlewareResponse r = go(run());
    EXPECT_EQ(r.response.statusCode, 503);
    EXPECT_EQ(posted, QStringList { QStringLiteral("https://a.test/api/v3/client/query") });
    EXPECT_EQ(timeouts.at(0), std::chrono::seconds(20));
    // Counted on a throw-away node: the failover never adds a node for a failure.
    EXPECT_TRUE(manager.nodes().isEmpty());
}

TEST_F(MiddlewareFailoverTest, A503ThePredicateKeepsIsASuccessOfTheNode)
{
    steps = { answer(503, "{}") };
    auto r = run();
    r.statusPredicate = [](int status, const QString&) { return status == 503; };
    EXPECT_EQ(go(std::move(r)).response.statusCode, 503);
    EXPECT_EQ(posted.size(), 1);
    ASSERT_EQ(manager.nodes().size(), 1);
    EXPECT_TRUE(manager.nodes().first().lastSuccess.has_value());
}

TEST_F(MiddlewareFailoverTest, RetryableAnswersMoveOnAndEverAttemptIsSealedAnew)
{
    steps = { answer(502, "bad gateway"), answer(200, R"({"code":0})") };
    const MiddlewareResponse r = go(run());
    EXPECT_EQ(r.baseUrl, QStringLiteral("https://b.test"));
    EXPECT_EQ(r.response.statusCode, 200);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0], bodies[1]);
}

TEST_F(MiddlewareFailoverTest, AnHtmlPageAt200IsAFailureAndTheLastAnswerStands)
{
    steps = { answer(200, "<html>login</html>"), answer(200, "<html>login</html>") };
    const MiddlewareResponse r = go(run());
    EXPECT_EQ(r.response.body, QStringLiteral("<html>login</html>"));
    EXPECT_EQ(posted.size(), 2);
    EXPECT_TRUE(manager.nodes().isEmpty());
}

TEST_F(MiddlewareFailoverTest, TransportFailuresAreCountedAndRecorded)
{
    steps = { fail(SocketError::hostNotFound(QStringLiteral("Host not found"))), fail(TimeoutError()) };
    EXPECT_THROW(go(run()), TimeoutError);
    ASSERT_TRUE(LastMiddlewareFailure::current().has_value());
    const LastMiddlewareFailure record = *LastMiddlewareFailure::current();
    EXPECT_EQ(record.candidates, 2);
    EXPECT_EQ(record.transportFailures, 2);
    EXPECT_EQ(record.dnsFailures, 1);
    EXPECT_EQ(record.at, clock().wallNow());
}

TEST_F(MiddlewareFailoverTest, WithoutRetryTheFirstFailureEndsTheRun)
{
    steps = { fail(TimeoutError()), answer(200, "{}") };
    EXPECT_THROW(go(run(false)), TimeoutError);
    EXPECT_EQ(posted.size(), 1);
    EXPECT_EQ(LastMiddlewareFailure::current()->candidates, 2);
    EXPECT_EQ(LastMiddlewareFailure::current()->transportFailures, 1);
}

TEST_F(MiddlewareFailoverTest, ARequestThatMayHaveBeenSentIsNeverSentAgain)
{
    steps = { fail(TetherMaybeSentException()), answer(200, "{}") };
    EXPECT_THROW(go(run()), TetherMaybeSentException);
    EXPECT_EQ(posted.size(), 1);
    EXPECT_EQ(LastMiddlewareFailure::current()->transportFailures, 0);
}

TEST_F(MiddlewareFailoverTest, AScopeChangeDuringAnAttemptEndsTheRun)
{
    steps = { [this](const QString&, const Json&) {
                 ++scopeGeneration;
                 return TetherResponse { 503, QString(), {} };
             },
        answer(200, "{}") };
    EXPECT_THROW(go(run()), RequestScopeChanged);
    EXPECT_EQ(posted.size(), 1);
}

} // namespace
