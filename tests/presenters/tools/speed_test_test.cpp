// The speed test against loopback servers that the test drives chunk by chunk, with the
// measuring window, the idle limit and the head limit on virtual time.

#include "app/presenters/tools/speed_test.h"
#include "tests/support/await_task.h"
#include "tests/support/fixtures.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

#include <QPointer>

using namespace std::chrono_literals;

namespace {

QByteArray head(int status, std::optional<qint64> length = std::nullopt)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
    if (length)
        out += "Content-Length: " + QByteArray::number(*length) + "\r\n";
    return out + "Connection: close\r\n\r\n";
}

class SpeedTestTest : public VirtualTimeTest {
protected:
    SpeedTestTest()
    {
        server.setHandler([this](QTcpSocket* socket, const ReceivedRequest&) { sockets << socket; });
    }
    // A test that stopped at a failed check leaves its reading running: it is ended here, so
    // that it never resumes into the next test's objects.
    ~SpeedTestTest() override
    {
        stop = true;
        for (const QPointer<QTcpSocket>& socket : std::as_const(sockets))
            if (socket)
                socket->abort();
        for (const Future<SpeedTest::Outcome>& run : std::as_const(runs)) {
            advance(std::chrono::minutes(5)); // past every phase's limit
            EXPECT_TRUE(waitUntilReady(run)) << "a reading outlived its test";
        }
    }

    Future<SpeedTest::Outcome> start(SpeedTest::Mode mode, const QStringList& sources, bool connected = false, int proxyPort = 0)
    {
        test = std::make_unique<SpeedTest>(
            SpeedTest::Dependencies { [connected] { return connected; }, [proxyPort] { return proxyPort; }, &clock() });
        runs << toFuture(test->run(mode, sources, [this] {
            ++chunksSeen;
            return stop;
        }));
        return runs.last();
    }
    // Real events until the server has the client's n-th request, then the events the client's
    // network thread posted with it (the request's "sent" among them).
    void awaitRequests(int n)
    {
        ASSERT_TRUE(waitUntilTrue([&] { return int(sockets.size()) >= n; })) << "request " << n;
        QCoreApplication::processEvents();
    }
    void send(int request, const QByteArray& bytes)
    {
        ASSERT_TRUE(sockets.value(request - 1));
        sockets[request - 1]->write(bytes);
    }
    void awaitChunks(int n)
    {
        ASSERT_TRUE(waitUntilTrue([&] { return chunksSeen >= n; })) << "chunk " << n;
    }

    ScriptedHttpServer server;
    QList<QPointer<QTcpSocket>> sockets;
    std::unique_ptr<SpeedTest> test;
    QList<Future<SpeedTest::Outcome>> runs;
    int chunksSeen = 0;
    bool stop = false;
};

TEST_F(SpeedTestTest, TheProfilesOfTheThreeModes)
{
    const SpeedTest::Profile quick = SpeedTest::profileOf(SpeedTest::Mode::quick);
    const SpeedTest::Profile standard = SpeedTest::profileOf(SpeedTest::Mode::standard);
    const SpeedTest::Profile accurate = SpeedTest::profileOf(SpeedTest::Mode::accurate);
    EXPECT_EQ(quick.bytes, 8000000);
    EXPECT_EQ(quick.window, 5000ms);
    EXPECT_EQ(quick.responseLimit, 10s);
    EXPECT_EQ(standard.bytes, 18000000);
    EXPECT_EQ(standard.window, 10000ms);
    EXPECT_EQ(standard.responseLimit, 16s);
    EXPECT_EQ(accurate.bytes, 40000000);
    EXPECT_EQ(accurate.window, 20000ms);
    EXPECT_EQ(accurate.responseLimit, 30s);
}

TEST_F(SpeedTestTest, ASourceSendingNBytesIsMeasuredFromTheHeadOnwardsAndAsksForTheModesCount)
{
    const Future<SpeedTest::Outcome> running = start(SpeedTest::Mode::quick, { server.url(QStringLiteral("/down?bytes={bytes}")) });
    ASSERT_NO_FATAL_FAILURE(awaitRequests(1));
    EXPECT_EQ(server.requests()[0].target, QByteArray("/down?bytes=8000000"));
    EXPECT_EQ(server.requests()[0].header("user-agent"), QByteArray("Mozilla/5.0 Tarnwell/2.1"));
    EXPECT_EQ(server.requests()[0].header("accept"), QByteArray("*/*"));
    advance(3s); // waiting for the head is not measured
    ASSERT_NO_FATAL_FAILURE(send(1, head(200, 3000) + QByteArray(1000, 'a')));
    ASSERT_NO_FATAL_FAILURE(awaitChunks(1));
    advance(1500ms);
    ASSERT_NO_FATAL_FAILURE(send(1, QByteArray(2000, 'b')));
    ASSERT_TRUE(waitUntilReady(running));
    const SpeedTest::Outcome outcome = running.result();
    ASSERT_TRUE(outcome.result) << outcome.failures.size();
    EXPECT_EQ(outcome.result->bytes, 3000) << "the body ends the reading before the window";
    EXPECT_DOUBLE_EQ(outcome.result->seconds, 1.5);
    EXPECT_DOUBLE_EQ(outcome.result->megabitsPerSecond, 3000 * 8 / 1.5 / 1e6);
    EXPECT_EQ(outcome.result->source, server.url(QStringLiteral("/down?bytes=8000000")));
    EXPECT_TRUE(outcome.failures.isEmpty());
}

TEST_F(SpeedTestTest, SlowChunksAreReadOnlyUntilTheWindowHasPassed)
{
    const Future<SpeedTest::Outcome> running = start(SpeedTest::Mode::quick, { server.url(QStringLiteral("/100mb.test")) });
    ASSERT_NO_FATAL_FAILURE(awaitRequests(1));
    ASSERT_NO_FATAL_FAILURE(send(1, head(206, 100000) + QByteArray(100, 'a')));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(awaitChunks(i));
        advance(2s);
        ASSERT_NO_FATAL_FAILURE(send(1, QByteArray(100, 'b')));
    }
    ASSERT_TRUE(waitUntilReady(running));
    const SpeedTest::Outcome outcome = running.result();
    ASSERT_TRUE(outcome.result) << "206 counts as an answer";
    EXPECT_EQ(outcome.result->bytes, 400) << "the chunk that crosses 5 s is the last one counted";
    EXPECT_DOUBLE_EQ(outcome.result->seconds, 6.0);
    EXPECT_EQ(chunksSeen, 4);
}

TEST_F(SpeedTestTest, RefusedStalledAndEmptySourcesHandOverToTheNextOne)
{
    const QStringList sources = { server.url(QStringLiteral("/refused")), server.url(QStringLiteral("/stalls")),
        server.url(QStringLiteral("/empty")), server.url(QStringLiteral("/silent")), server.url(QStringLiteral("/works")) };
    const Future<SpeedTest::Outcome> running = start(SpeedTest::Mode::quick, sources);
    ASSERT_NO_FATAL_FAILURE(awaitRequests(1));
    ASSERT_NO_FATAL_FAILURE(send(1, head(403, 9) + "forbidden"));
    ASSERT_NO_FATAL_FAILURE(awaitRequests(2));
    ASSERT_NO_FATAL_FAILURE(send(2, head(200, 1000000) + QByteArray(500, 'x')));
    ASSERT_NO_FATAL_FAILURE(awaitChunks(1));
    advance(9999ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(sockets.size(), 2) << "still waiting for the stalled body";
    advance(1ms);
    ASSERT_NO_FATAL_FAILURE(awaitRequests(3));
    ASSERT_NO_FATAL_FAILURE(send(3, head(200, 0)));
    ASSERT_NO_FATAL_FAILURE(awaitRequests(4));
    advance(10s); // no head from /silent within the quick mode's limit
    ASSERT_NO_FATAL_FAILURE(awaitRequests(5));
    ASSERT_NO_FATAL_FAILURE(send(5, head(200, 4) + "data"));
    // One chunk, read at once: less than a millisecond measured is not enough either.
    ASSERT_TRUE(waitUntilReady(running));
    const SpeedTest::Outcome outcome = running.result();
    EXPECT_FALSE(outcome.result);
    ASSERT_EQ(outcome.failures.size(), 5);
    const auto failure = [&](int i) {
        const std::exception_ptr error = outcome.failures[i].second;
        try {
            std::rethrow_exception(error);
        } catch (const SpeedTestError& e) {
            return e.code() + QLatin1Char(' ') + QString::number(e.status());
        } catch (const AppError& e) {
            return e.message();
        }
        return QString();
    };
    EXPECT_EQ(outcome.failures[0].first, sources[0]);
    EXPECT_EQ(failure(0), QStringLiteral("speed_test_status 403"));
    EXPECT_EQ(failure(1), QStringLiteral("no data for 10 s"));
    EXPECT_EQ(failure(2), QStringLiteral("speed_test_insufficient_data 0"));
    EXPECT_EQ(failure(3), QStringLiteral("no response within 10 s"));
    EXPECT_EQ(failure(4), QStringLiteral("speed_test_insufficient_data 0"));
}

TEST_F(SpeedTestTest, WithAConnectionUpEveryRequestGoesThroughTheLocalHttpListener)
{
    // The test server stands in for the listener: a proxied request names the whole URL.
    const QString source = QStringLiteral("http://speed.test.invalid/down?bytes={bytes}");
    const Future<SpeedTest::Outcome> proxied = start(SpeedTest::Mode::standard, { source }, true, server.port());
    ASSERT_NO_FATAL_FAILURE(awaitRequests(1));
    EXPECT_EQ(server.requests()[0].target, QByteArray("http://speed.test.invalid/down?bytes=18000000"));
    ASSERT_NO_FATAL_FAILURE(send(1, head(200, 10) + QByteArray(5, 'a')));
    ASSERT_NO_FATAL_FAILURE(awaitChunks(1));
    advance(250ms);
    ASSERT_NO_FATAL_FAILURE(send(1, QByteArray(5, 'b')));
    ASSERT_TRUE(waitUntilReady(proxied));
    ASSERT_TRUE(proxied.result().result);
    EXPECT_EQ(proxied.result().result->bytes, 10);

    // Disconnected: straight to the source.
    const Future<SpeedTest::Outcome> direct
        = start(SpeedTest::Mode::standard, { server.url(QStringLiteral("/down?bytes={bytes}")) }, false, server.port());
    ASSERT_NO_FATAL_FAILURE(awaitRequests(2));
    EXPECT_EQ(server.requests()[1].target, QByteArray("/down?bytes=18000000"));
    ASSERT_NO_FATAL_FAILURE(send(2, head(403, 0)));
    ASSERT_TRUE(waitUntilReady(direct));
    EXPECT_FALSE(direct.result().result);
}

TEST_F(SpeedTestTest, LeavingThePageEndsTheReadingAndKeepsWhatWasRead)
{
    const Future<SpeedTest::Outcome> running = start(SpeedTest::Mode::accurate, { server.url(QStringLiteral("/big")) });
    ASSERT_NO_FATAL_FAILURE(awaitRequests(1));
    ASSERT_NO_FATAL_FAILURE(send(1, head(200, 1000000) + QByteArray(100, 'a')));
    ASSERT_NO_FATAL_FAILURE(awaitChunks(1));
    advance(2s);
    stop = true;
    ASSERT_NO_FATAL_FAILURE(send(1, QByteArray(100, 'b')));
    ASSERT_TRUE(waitUntilReady(running));
    ASSERT_TRUE(running.result().result);
    EXPECT_EQ(running.result().result->bytes, 100);
    EXPECT_DOUBLE_EQ(running.result().result->seconds, 2.0);
}

} // namespace
