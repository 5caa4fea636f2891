#include "app/platform/crypto.h"
#include "app/routing/rules/rule_blob_fetcher.h"
#include "app/runtime/spawn.h"
#include "tests/support/fake_rule_blob_access.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const QString kRuleBlobFetcherTestAirport = QStringLiteral("AIRPORT_3B71E9D04A62");

QString ruleBlobFetcherTestSha(const QByteArray& bytes)
{
    return Crypto::hex(Crypto::sha256(bytes));
}

class RuleBlobFetcherTest : public VirtualTimeTest {
protected:
    RuleBlobFetcherTest()
    {
        access.origin = server.origin();
        server.setHandler([this](QTcpSocket* socket, const ReceivedRequest& request) {
            last = request;
            if (hold) {
                held = socket;
                return;
            }
            answer(socket);
        });
    }
    void answer(QTcpSocket* socket)
    {
        if (undeclaredLength) {
            socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
            return;
        }
        socket->write(ScriptedHttpServer::reply(status, body, headers));
    }
    // The failure text of a download, or "ok".
    QString outcome(QCoro::Task<RulesBlobResponse> task)
    {
        const Future<RulesBlobResponse> f = toFuture(std::move(task));
        EXPECT_TRUE(waitUntilReady(f));
        try {
            response = f.result();
            return QStringLiteral("ok");
        } catch (const RulesBlobNotModified&) {
            return QStringLiteral("not modified");
        } catch (const AppError& e) {
            return e.message();
        }
    }
    QString pack(const QByteArray& bytes)
    {
        return outcome(
            fetcher.fetchPackBlob(kRuleBlobFetcherTestAirport, std::nullopt, ruleBlobFetcherTestSha(bytes), QStringLiteral("v1")));
    }

    ScriptedHttpServer server;
    FakeRuleBlobAccess access;
    RuleBlobFetcher fetcher { access, clock() };
    ReceivedRequest last;
    int status = 200;
    QByteArray body;
    QList<QByteArray> headers;
    bool undeclaredLength = false;
    bool hold = false;
    QPointer<QTcpSocket> held;
    RulesBlobResponse response;
};

TEST_F(RuleBlobFetcherTest, ThePackCapIsFourMebibytesWhetherOrNotTheLengthIsDeclared)
{
    body = QByteArray(4194304, 'x');
    EXPECT_EQ(pack(body), QStringLiteral("ok"));
    EXPECT_EQ(response.body.size(), 4194304);
    EXPECT_EQ(QString::fromLatin1(last.target),
        QStringLiteral("/api/v3/client/rules/routing/AIRPORT_3B71E9D04A62/v1.") + ruleBlobFetcherTestSha(body).left(16)
            + QStringLiteral(".twrb"));
    body.append('y');
    EXPECT_EQ(pack(body), QStringLiteral("V3 rule blob exceeds size limit"));
    undeclaredLength = true;
    EXPECT_EQ(pack(body), QStringLiteral("V3 rule blob exceeds size limit"));
    body.chop(1);
    EXPECT_EQ(pack(body), QStringLiteral("ok"));
}

TEST_F(RuleBlobFetcherTest, OnlyABodyWithTheAnnouncedDigestIsTaken)
{
    body = "TWRB-bytes";
    headers = { "ETag: \"abc\"" };
    EXPECT_EQ(pack(body), QStringLiteral("ok"));
    EXPECT_FALSE(response.sha256) << "no digest header is fine when the body matches";
    EXPECT_EQ(response.etag, QStringLiteral("\"abc\""));
    EXPECT_EQ(
        outcome(fetcher.fetchPackBlob(kRuleBlobFetcherTestAirport, std::nullopt, ruleBlobFetcherTestSha("other"), QStringLiteral("v1"))),
        QStringLiteral("V3 rule blob digest mismatch"));
    headers = { "x-twrb-sha256: " + ruleBlobFetcherTestSha(body).toUpper().toLatin1() };
    EXPECT_EQ(pack(body), QStringLiteral("ok"));
    EXPECT_EQ(response.sha256, ruleBlobFetcherTestSha(body));
    headers = { "x-twrb-sha256: " + ruleBlobFetcherTestSha("other").toLatin1() };
    EXPECT_EQ(pack(body), QStringLiteral("V3 rule blob response digest mismatch"));
}

TEST_F(RuleBlobFetcherTest, StatusesOtherThanOkFailAndNotModifiedHasItsOwnError)
{
    body = "x";
    status = 304;
    EXPECT_EQ(outcome(fetcher.fetchPackBlob(
                  kRuleBlobFetcherTestAirport, QStringLiteral("\"e\""), ruleBlobFetcherTestSha(body), QStringLiteral("v1"))),
        QStringLiteral("not modified"));
    EXPECT_EQ(last.header("if-none-match"), "\"e\"");
    EXPECT_EQ(
        outcome(fetcher.fetchSubscriptionBlob(kRuleBlobFetcherTestAirport, ruleBlobFetcherTestSha(body))), QStringLiteral("not modified"));
    EXPECT_FALSE(last.hasHeader("if-none-match")) << "a subscription download sends no entity tag";
    for (int s : { 500, 404, 302 }) {
        status = s;
        headers = { "Location: " + server.url(QStringLiteral("/elsewhere")).toLatin1() };
        EXPECT_EQ(pack(body), QStringLiteral("V3 rule blob fetch failed")) << s;
    }
    EXPECT_EQ(server.requests().size(), 5) << "a redirect is not followed";
}

TEST_F(RuleBlobFetcherTest, IdentitiesAndLimitsAreRefusedBeforeAnyRequest)
{
    const QString digest = ruleBlobFetcherTestSha("x");
    EXPECT_EQ(outcome(fetcher.fetchPackBlob(QStringLiteral("A/B"), std::nullopt, digest, QStringLiteral("v1"))),
        QStringLiteral("invalid V3 routing blob identity"));
    EXPECT_EQ(outcome(fetcher.fetchPackBlob(kRuleBlobFetcherTestAirport, std::nullopt, digest, QString())),
        QStringLiteral("invalid V3 routing blob identity"));
    EXPECT_EQ(outcome(fetcher.fetchPackBlob(kRuleBlobFetcherTestAirport, std::nullopt, digest.toUpper(), QStringLiteral("v1"))),
        QStringLiteral("invalid V3 routing blob identity"));
    EXPECT_EQ(outcome(fetcher.fetchSubscriptionBlob(kRuleBlobFetcherTestAirport, QStringLiteral("abc"))),
        QStringLiteral("invalid V3 subscription blob identity"));
    EXPECT_EQ(outcome(fetcher.fetchSubscriptionBlob(QString(), digest)), QStringLiteral("invalid V3 subscription airport identity"));
    EXPECT_EQ(outcome(fetcher.fetchRuleBlob(QUrl(server.url(QStringLiteral("/x"))), kRuleBlobFetcherTestAirport, std::nullopt, digest, 0)),
        QStringLiteral("invalid V3 blob size limit"));
    EXPECT_EQ(outcome(fetcher.fetchRuleBlob(
                  QUrl(server.url(QStringLiteral("/x"))), kRuleBlobFetcherTestAirport, std::nullopt, digest, RuleBlobFetcher::packCap + 1)),
        QStringLiteral("invalid V3 blob size limit"));
    access.token.clear();
    EXPECT_EQ(
        outcome(fetcher.fetchSubscriptionBlob(kRuleBlobFetcherTestAirport, digest)), QStringLiteral("V3 blob request scope superseded"));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(RuleBlobFetcherTest, ASessionChangeWhileTheBodyStreamsFailsTheDownloadAfterIt)
{
    body = "payload";
    hold = true;
    const Future<RulesBlobResponse> f = toFuture(fetcher.fetchSubscriptionBlob(kRuleBlobFetcherTestAirport, ruleBlobFetcherTestSha(body)));
    QDeadlineTimer until(5000);
    while (!held && !until.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(held);
    access.sessionGeneration += 1;
    answer(held);
    ASSERT_TRUE(waitUntilReady(f));
    try {
        f.result();
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("V3 blob request scope superseded"));
    }
    EXPECT_EQ(access.checks, 2) << "checked before the request and after the body";
}

TEST_F(RuleBlobFetcherTest, AHeadThatNeverComesEndsTheRequestAfterFifteenSeconds)
{
    hold = true;
    const Future<RulesBlobResponse> f = toFuture(fetcher.fetchSubscriptionBlob(kRuleBlobFetcherTestAirport, ruleBlobFetcherTestSha("x")));
    QDeadlineTimer until(5000);
    while (!held && !until.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(held);
    advance(14s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(f.isReady());
    advance(1s);
    ASSERT_TRUE(waitUntilReady(f));
    EXPECT_THROW(f.result(), TimeoutError);
}

TEST_F(RuleBlobFetcherTest, TheWholeRequestHasThirtySeconds)
{
    hold = true;
    const Future<RulesBlobResponse> f = toFuture(fetcher.fetchSubscriptionBlob(kRuleBlobFetcherTestAirport, ruleBlobFetcherTestSha("x")));
    QDeadlineTimer until(5000);
    while (!held && !until.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(held);
    // The head arrives at once, the body never does.
    held->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    QDeadlineTimer delivered(500);
    while (!delivered.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    advance(29s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(f.isReady());
    advance(1s);
    ASSERT_TRUE(waitUntilReady(f));
    try {
        f.result();
        ADD_FAILURE();
    } catch (const TimeoutError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("V3 rule blob request deadline exceeded"));
    }
}

} // namespace
