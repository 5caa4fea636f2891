// The transport's front door for downloads against loopback servers: each request's cap,
// time limits (on virtual time), redirect policy, TLS context and route, the bound on what
// it holds unread, and the one runtime client that every download shares.

#include "app/transport/download_network.h"
#include "app/transport/download_too_large_error.h"
#include "app/transport/http_downloads.h"
#include "app/transport/invalid_request_error.h"
#include "app/transport/socket_error.h"
#include "app/transport/tls_error.h"
#include "app/transport/transport_state_error.h"
#include "tests/support/fixtures.h"
#include "tests/transport/scripted_http_server.h"
#include "tests/transport/transport_test_support.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QPointer>

using namespace std::chrono_literals;

namespace {

class HttpDownloadsTest : public VirtualTimeTest {
protected:
    DownloadRequest request(const QString& path, qint64 cap = 1000)
    {
        DownloadRequest r;
        r.url = QUrl(server.url(path));
        r.sizeCap = cap;
        r.timeout = 30s;
        return r;
    }
    // The outcome of a fetch run on real events: "ok <status> <body>" or the error's text.
    QString outcome(DownloadRequest r)
    {
        const Future<DownloadReply> f = toFuture(HttpDownloads::fetch(std::move(r)));
        if (!waitUntilReady(f))
            return QStringLiteral("not finished");
        return describe(f);
    }
    static QString describe(const Future<DownloadReply>& f)
    {
        try {
            const DownloadReply reply = f.result();
            return QStringLiteral("ok %1 ").arg(reply.status) + QString::fromLatin1(reply.body);
        } catch (const DownloadTooLargeError& e) {
            return QStringLiteral("too large %1").arg(e.status());
        } catch (const AppError& e) {
            return e.code() + QStringLiteral(": ") + e.message();
        }
    }
    // Real events until the server holds n requests, then those the client's thread posted.
    void awaitRequests(int n)
    {
        ASSERT_TRUE(waitUntilTrue([&] { return int(held.size()) >= n; })) << "request " << n;
        QCoreApplication::processEvents();
    }
    void hold()
    {
        server.setHandler([this](QTcpSocket* socket, const ReceivedRequest&) { held << socket; });
    }

    // An exchange the test ended (a closed stream, a limit) winds down on the network's own
    // thread; wait for the server to see it go, so none is still in flight at the process's exit.
    void TearDown() override
    {
        waitUntilTrue(
            [&] {
                return std::all_of(held.cbegin(), held.cend(),
                    [](const QPointer<QTcpSocket>& socket) { return !socket || socket->state() == QAbstractSocket::UnconnectedState; });
            },
            2000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ScriptedHttpServer server;
    QList<QPointer<QTcpSocket>> held;
};

struct CapCase {
    const char* name;
    QByteArray reply; // the whole answer, written at once
    bool close; // the server closes after it (a body without a declared length)
    const char* outcome;
};

class CapTest : public HttpDownloadsTest, public ::testing::WithParamInterface<CapCase> { };

TEST_P(CapTest, TheBodyIsKeptOnlyWithinItsCap)
{
    const CapCase c = GetParam();
    server.setHandler([c](QTcpSocket* socket, const ReceivedRequest&) {
        socket->write(c.reply);
        if (c.close)
            socket->disconnectFromHost();
    });
    EXPECT_EQ(outcome(request(QStringLiteral("/x"), 10)), QString::fromLatin1(c.outcome));
}

INSTANTIATE_TEST_SUITE_P(Downloads, CapTest,
    ::testing::Values(CapCase { "AtTheCap", ScriptedHttpServer::reply(200, "0123456789"), false, "ok 200 0123456789" },
        CapCase { "DeclaredOverTheCap", ScriptedHttpServer::reply(200, "0123456789A"), false, "too large 200" },
        CapCase { "UndeclaredOverTheCap", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789A", true, "too large 200" },
        CapCase { "UndeclaredWithin", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123", true, "ok 200 0123" },
        CapCase { "AnErrorPageIsAnAnswer", ScriptedHttpServer::reply(404, "gone"), false, "ok 404 gone" },
        CapCase { "AnErrorPageHasTheCapToo", ScriptedHttpServer::reply(503, "0123456789ABC"), false, "too large 503" }),
    [](const ::testing::TestParamInfo<CapCase>& info) { return std::string(info.param.name); });

TEST_F(HttpDownloadsTest, ARequestWithoutItsBoundsIsRefusedBeforeAnythingIsSent)
{
    DownloadRequest noCap = request(QStringLiteral("/x"), 0);
    EXPECT_EQ(outcome(noCap), QStringLiteral("invalid_request: a download kept in memory needs its size cap"));
    DownloadRequest noTime = request(QStringLiteral("/x"));
    noTime.timeout = 0s;
    EXPECT_EQ(outcome(noTime), QStringLiteral("invalid_request: a download needs its time limit"));
    DownloadRequest file = request(QStringLiteral("/x"));
    file.url = QUrl::fromLocalFile(QDir::tempPath());
    EXPECT_EQ(outcome(file), QStringLiteral("invalid_request: a download needs an http or https URL"));
    DownloadRequest split = request(QStringLiteral("/x"));
    split.headers = { { "X-A", "a\r\nX-B: b" } };
    EXPECT_EQ(outcome(split), QStringLiteral("invalid_request: header would split the request head"));
    DownloadRequest proxiedPost = request(QStringLiteral("/x"));
    proxiedPost.method = "POST";
    proxiedPost.body = QByteArray("b");
    proxiedPost.httpProxyPort = 9;
    EXPECT_EQ(outcome(proxiedPost), QStringLiteral("invalid_request: a download with a body goes direct"));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(HttpDownloadsTest, EveryRequestCarriesTheApplicationsUserAgentAndItsOwnHeaders)
{
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest& r) { socket->write(ScriptedHttpServer::reply(200, r.body)); });
    DownloadRequest post = request(QStringLiteral("/p"));
    post.method = "POST";
    post.body = QByteArray("payload");
    post.headers = { { "X-Key-ID", "k1" } };
    EXPECT_EQ(outcome(post), QStringLiteral("ok 200 payload"));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].requestLine, "POST /p HTTP/1.1");
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "velmora/1.2.40 (linux)");
    EXPECT_EQ(server.requests()[0].header("X-Key-ID"), "k1");
}

TEST_F(HttpDownloadsTest, ACookieOneHostSetsNeverGoesWithTheNextDownload)
{
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest& r) {
        socket->write(ScriptedHttpServer::reply(200, r.header("Cookie"), { "Set-Cookie: track=1; Path=/" }));
    });
    EXPECT_EQ(outcome(request(QStringLiteral("/a"))), QStringLiteral("ok 200 "));
    EXPECT_EQ(outcome(request(QStringLiteral("/b"))), QStringLiteral("ok 200 "));
}

TEST_F(HttpDownloadsTest, AHeadThatNeverComesEndsAtTheHeadLimit)
{
    hold();
    DownloadRequest r = request(QStringLiteral("/silent"));
    r.connectTimeout = 4s;
    r.headTimeout = 5s;
    const Future<DownloadReply> f = toFuture(HttpDownloads::fetch(r));
    awaitRequests(1);
    advance(4999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(f.isReady());
    advance(1ms);
    ASSERT_TRUE(waitUntilReady(f));
    EXPECT_EQ(describe(f), QStringLiteral("timeout: no response within 5 s"));
    ASSERT_TRUE(waitUntilTrue([&] { return !held[0] || held[0]->state() != QAbstractSocket::ConnectedState; }))
        << "the connection goes with the download";
}

TEST_F(HttpDownloadsTest, ABodyThatStallsEndsAtTheIdleLimit)
{
    hold();
    DownloadRequest r = request(QStringLiteral("/stalls"));
    r.idleTimeout = 5s;
    DownloadStream stream(r);
    const Future<DownloadHead> head = toFuture(stream.open());
    awaitRequests(1);
    held[0]->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    ASSERT_TRUE(waitUntilReady(head));
    const Future<std::optional<QByteArray>> first = toFuture(stream.nextChunk());
    ASSERT_TRUE(waitUntilReady(first));
    EXPECT_EQ(first.result(), QByteArray("abc"));
    const Future<std::optional<QByteArray>> stalled = toFuture(stream.nextChunk());
    advance(4999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(stalled.isReady());
    advance(1ms);
    ASSERT_TRUE(stalled.isReady());
    try {
        stalled.result();
        ADD_FAILURE() << "a stalled body must end";
    } catch (const TimeoutError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("no data for 5 s"));
    }
}

TEST_F(HttpDownloadsTest, ATrickleThatNeverStallsStillEndsAtTheWholeLimit)
{
    hold();
    DownloadRequest r = request(QStringLiteral("/trickle"), 1 << 20);
    r.timeout = 15s;
    r.idleTimeout = 5s;
    DownloadStream stream(r);
    const Future<DownloadHead> head = toFuture(stream.open());
    awaitRequests(1);
    held[0]->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(waitUntilReady(head));
    // A byte every 4 s: never idle for 5 s.
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            advance(4s);
        const Future<std::optional<QByteArray>> chunk = toFuture(stream.nextChunk());
        held[0]->write("x");
        ASSERT_TRUE(waitUntilReady(chunk));
        EXPECT_EQ(chunk.result(), QByteArray("x"));
    }
    const Future<std::optional<QByteArray>> last = toFuture(stream.nextChunk());
    advance(2999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(last.isReady());
    advance(1ms);
    ASSERT_TRUE(last.isReady());
    try {
        last.result();
        ADD_FAILURE() << "the whole limit must end the download";
    } catch (const TimeoutError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("download not done within 15 s"));
    }
}

TEST_F(HttpDownloadsTest, WhatIsHeldUnreadStaysWithinTheReadBufferWhileTheSourceSendsOn)
{
    hold();
    DownloadStream stream(request(QStringLiteral("/endless"), 0));
    const Future<DownloadHead> head = toFuture(stream.open());
    awaitRequests(1);
    const QByteArray block(1 << 20, 'z');
    held[0]->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(waitUntilReady(head));
    EXPECT_EQ(head.result().status, 200);
    // 32 MiB offered while nobody reads: the client takes what its buffer holds and the rest
    // stays with the sender.
    for (int i = 0; i < 32; ++i)
        held[0]->write(block);
    const bool overflowed = waitUntilTrue([&] { return stream.bytesUnread() > 2 * DownloadStream::kReadBufferBytes; }, 1500);
    EXPECT_FALSE(overflowed) << stream.bytesUnread();
    EXPECT_GT(held[0]->bytesToWrite(), 16 << 20) << "the sender is held back";
    EXPECT_GT(stream.bytesUnread(), 0);

    // Reading on frees the buffer and the body keeps coming.
    qint64 counted = 0;
    while (counted < (40 << 20)) {
        const Future<std::optional<QByteArray>> chunk = toFuture(stream.nextChunk());
        ASSERT_TRUE(waitUntilReady(chunk));
        ASSERT_TRUE(chunk.result());
        EXPECT_LE(chunk.result()->size(), DownloadStream::kReadBufferBytes);
        counted += chunk.result()->size();
        if (held[0]->bytesToWrite() < (8 << 20))
            held[0]->write(block);
    }
    stream.close();
    const Future<std::optional<QByteArray>> after = toFuture(stream.nextChunk());
    ASSERT_TRUE(after.isReady());
    EXPECT_THROW(after.result(), TransportStateError);
}

TEST_F(HttpDownloadsTest, RedirectsAreFollowedOnlyAsTheRequestAllows)
{
    ScriptedHttpServer other;
    other.setHandler([](QTcpSocket* socket, const ReceivedRequest& r) {
        socket->write(ScriptedHttpServer::reply(200, "other " + r.header("Authorization")));
    });
    server.setHandler([&other](QTcpSocket* socket, const ReceivedRequest& r) {
        if (r.target == "/here")
            socket->write(ScriptedHttpServer::reply(200, "here " + r.header("Authorization")));
        else if (r.target == "/same")
            socket->write(ScriptedHttpServer::reply(302, "", { "Location: /here" }));
        else if (r.target == "/loop")
            socket->write(ScriptedHttpServer::reply(302, "", { "Location: /loop" }));
        else
            socket->write(ScriptedHttpServer::reply(302, "", { "Location: " + other.url(QStringLiteral("/there")).toLatin1() }));
    });
    const auto with = [this](const char* path, DownloadRedirects policy) {
        DownloadRequest r = request(QString::fromLatin1(path));
        r.redirects = policy;
        r.headers = { { "Authorization", "Bearer t" } };
        return outcome(r);
    };
    EXPECT_EQ(with("/same", DownloadRedirects::refuse), QStringLiteral("ok 302 "));
    EXPECT_EQ(with("/same", DownloadRedirects::sameOrigin), QStringLiteral("ok 200 here Bearer t"));
    EXPECT_EQ(with("/away", DownloadRedirects::sameOrigin), QStringLiteral("ok 302 "));
    EXPECT_EQ(with("/away", DownloadRedirects::noDowngrade), QStringLiteral("ok 200 other ")) << "credentials stay behind";
    EXPECT_EQ(with("/loop", DownloadRedirects::noDowngrade), QStringLiteral("ok 302 ")) << "five hops at most";
    int loops = 0;
    for (const ReceivedRequest& r : server.requests())
        loops += r.target == "/loop" ? 1 : 0;
    EXPECT_EQ(loops, 6);
}

TEST_F(HttpDownloadsTest, HttpsIsVerifiedAgainstTheRequestsTlsContextAndNeverDowngraded)
{
    ScriptedHttpServer tls(fixturePath(QStringLiteral("localhost.pem")), fixturePath(QStringLiteral("localhost.key")));
    tls.setHandler([this](QTcpSocket* socket, const ReceivedRequest& r) {
        if (r.target == "/down")
            socket->write(ScriptedHttpServer::reply(301, "", { "Location: " + server.url(QStringLiteral("/plain")).toLatin1() }));
        else
            socket->write(ScriptedHttpServer::reply(200, "secure"));
    });
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest&) { socket->write(ScriptedHttpServer::reply(200, "plain")); });
    DownloadRequest trusted = request(QString());
    trusted.url = QUrl(tls.url(QStringLiteral("/a")));
    trusted.tls = testTlsConfiguration();
    trusted.redirects = DownloadRedirects::noDowngrade;
    EXPECT_EQ(outcome(trusted), QStringLiteral("ok 200 secure"));
    trusted.url = QUrl(tls.url(QStringLiteral("/down")));
    EXPECT_EQ(outcome(trusted), QStringLiteral("ok 301 "));
    EXPECT_TRUE(server.requests().isEmpty());

    // A server of its own: a connection kept from above would not be verified again.
    ScriptedHttpServer unknown(fixturePath(QStringLiteral("localhost.pem")), fixturePath(QStringLiteral("localhost.key")));
    DownloadRequest untrusted = trusted;
    untrusted.url = QUrl(unknown.url(QStringLiteral("/a")));
    QSslConfiguration none = QSslConfiguration::defaultConfiguration();
    none.setCaCertificates({});
    untrusted.tls = none;
    const Future<DownloadReply> refused = toFuture(HttpDownloads::fetch(untrusted));
    ASSERT_TRUE(waitUntilReady(refused));
    EXPECT_THROW(refused.result(), TlsError);
}

TEST_F(HttpDownloadsTest, AProxiedDownloadGoesThroughTheListenerAndADirectOneBesideItDoesNot)
{
    ScriptedHttpServer proxy;
    QList<QPointer<QTcpSocket>> proxied;
    proxy.setHandler([&proxied](QTcpSocket* socket, const ReceivedRequest&) { proxied << socket; });
    hold();
    DownloadRequest through = request(QString());
    through.url = QUrl(QStringLiteral("http://speed.test.invalid/big"));
    through.httpProxyPort = proxy.port();
    const Future<DownloadReply> viaProxy = toFuture(HttpDownloads::fetch(through));
    const Future<DownloadReply> direct = toFuture(HttpDownloads::fetch(request(QStringLiteral("/direct"))));
    ASSERT_TRUE(waitUntilTrue([&] { return proxied.size() == 1 && held.size() == 1; }));
    EXPECT_EQ(proxy.requests()[0].target, "http://speed.test.invalid/big");
    EXPECT_EQ(server.requests()[0].target, "/direct");
    proxied[0]->write(ScriptedHttpServer::reply(200, "proxied"));
    held[0]->write(ScriptedHttpServer::reply(200, "direct"));
    ASSERT_TRUE(waitUntilReady(viaProxy));
    ASSERT_TRUE(waitUntilReady(direct));
    EXPECT_EQ(describe(viaProxy), QStringLiteral("ok 200 proxied"));
    EXPECT_EQ(describe(direct), QStringLiteral("ok 200 direct"));
}

int threadsOfThisProcess()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

TEST_F(HttpDownloadsTest, ManyDownloadsShareOneClientAndStartNoThread)
{
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest& r) { socket->write(ScriptedHttpServer::reply(200, r.target)); });
    EXPECT_EQ(outcome(request(QStringLiteral("/first"))), QStringLiteral("ok 200 /first"));
    QNetworkAccessManager* client = DownloadNetwork::instance().client();
    const int threads = threadsOfThisProcess();
    QList<Future<DownloadReply>> running;
    for (int i = 0; i < 50; ++i)
        running << toFuture(HttpDownloads::fetch(request(QStringLiteral("/img%1").arg(i))));
    for (const Future<DownloadReply>& f : running)
        ASSERT_TRUE(waitUntilReady(f));
    EXPECT_EQ(describe(running.last()), QStringLiteral("ok 200 /img49"));
    EXPECT_EQ(DownloadNetwork::instance().client(), client);
    EXPECT_EQ(threadsOfThisProcess(), threads);
}

} // namespace
