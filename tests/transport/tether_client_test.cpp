#include "app/transport/http_format_error.h"
#include "app/transport/invalid_request_error.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_client.h"
#include "app/transport/tether_maybe_sent_exception.h"
#include "app/transport/tether_network_exception.h"
#include "app/transport/tls_error.h"
#include "tests/support/refused_port.h"
#include "tests/transport/scripted_http_server.h"
#include "tests/transport/transport_test_support.h"

#include <QTcpServer>

#include <qcoro/qcoroabstractsocket.h>

namespace {

// A plain socket that counts the writes made to it.
class CountingSocket : public QTcpSocket {
public:
    int writes = 0;

protected:
    qint64 writeData(const char* data, qint64 size) override
    {
        ++writes;
        return QTcpSocket::writeData(data, size);
    }
};

QCoro::Task<PooledSocket> connectCounting(QUrl url, QString address, std::shared_ptr<QList<CountingSocket*>> made)
{
    auto* socket = new CountingSocket;
    made->append(socket);
    PooledSocket pooled = adoptSocket(socket);
    socket->connectToHost(address, quint16(url.port()));
    co_await qCoro(socket).waitForConnected();
    co_return pooled;
}

class TetherClientTest : public VirtualTimeTest {
protected:
    std::unique_ptr<SocketConnector> connector = makeTestConnector();
    std::unique_ptr<TetherClient> client = std::make_unique<TetherClient>(connector.get());
    ScriptedHttpServer server;
    LogCapture log;

    // Fails the test unless the task fails with E whose text holds fragment.
    template <typename E, typename T> void expectFailure(QCoro::Task<T> task, const QString& fragment = {})
    {
        try {
            awaitTask(std::move(task));
            ADD_FAILURE() << "expected a failure";
        } catch (const E& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(fragment)) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected error: " << e.what();
        }
    }

    void replyWith(const QByteArray& bytes, bool close = false)
    {
        server.setHandler([bytes, close](QTcpSocket* socket, const ReceivedRequest&) {
            socket->write(bytes);
            if (close)
                socket->disconnectFromHost();
        });
    }
};

struct FramingCase {
    const char* name;
    QByteArray reply;
    bool close;
    int status;
    QByteArray body;
    const char* error;
};

class FramingTest : public TetherClientTest, public ::testing::WithParamInterface<FramingCase> { };

// A chunked reply whose first size line ("5;" and an extension) is lineBytes long.
QByteArray chunkSizeLineOf(int lineBytes)
{
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + QByteArray(lineBytes - 2, 'e') + "\r\nhello\r\n0\r\n\r\n";
}
// A chunked reply ending in trailers trailer lines and the blank line.
QByteArray withTrailers(int trailers)
{
    QByteArray reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
    for (int i = 0; i < trailers; ++i)
        reply += "X-T" + QByteArray::number(i) + ": v\r\n";
    return reply + "\r\n";
}

TEST_P(FramingTest, FramesOrRefusesTheResponse)
{
    const FramingCase& c = GetParam();
    replyWith(c.reply, c.close);
    if (c.error) {
        expectFailure<HttpFormatError>(client->get(server.url(QStringLiteral("/f"))), QString::fromUtf8(c.error));
        EXPECT_EQ(server.requests().size(), 1) << "a framing fault after data arrived is not retried";
        return;
    }
    const TetherResponse response = awaitTask(client->get(server.url(QStringLiteral("/f"))));
    EXPECT_EQ(response.statusCode, c.status);
    EXPECT_EQ(response.body.toUtf8(), c.body);
}

INSTANTIATE_TEST_SUITE_P(Responses, FramingTest,
    ::testing::Values(FramingCase { "length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", nullptr },
        FramingCase { "chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n", false, 200,
            "hello world", nullptr },
        FramingCase { "untilClose", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, 200, "until close", nullptr },
        FramingCase { "noContentIgnoresLength", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, 204, "", nullptr },
        FramingCase {
            "lenientStatusLine", "HTTP/1.0   201 Created\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", false, 201, "", nullptr },
        FramingCase { "chunkedAndLength", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", false, 0, "",
            "both Transfer-Encoding: chunked AND Content-Length" },
        FramingCase { "chunkLineAtCap", chunkSizeLineOf(8192), false, 200, "hello", nullptr },
        FramingCase { "chunkLineOverCap", chunkSizeLineOf(8193), false, 0, "", "8192" },
        FramingCase { "trailersAtLimit", withTrailers(63), false, 200, "ok", nullptr }, // 64 lines with the blank one
        FramingCase { "trailersOverLimit", withTrailers(64), false, 0, "", "Chunked encoding: more than 64 trailer lines" },
        FramingCase { "lengthOverCap", "HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\n", false, 0, "",
            "Content-Length 10485761 exceeds cap 10485760" },
        FramingCase {
            "lengthNotNumber", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", false, 0, "", "Invalid Content-Length: 12abc" },
        FramingCase { "negativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 0, "", "Invalid Content-Length: -1" },
        FramingCase { "badChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 0, "",
            "Chunked encoding: bad chunk size \"zz\"" },
        FramingCase { "prefixedChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", false, 0, "",
            "Chunked encoding: bad chunk size \"0x5\"" },
        FramingCase { "emptyChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", false, 0, "",
            "Chunked encoding: empty size line" },
        FramingCase { "chunkWithoutCrlf", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", false, 0, "",
            "missing CRLF after chunk data" },
        FramingCase { "garbageStatus", "FOO 200\r\n\r\n", false, 0, "", "Invalid HTTP status line: FOO 200" },
        FramingCase { "chunkSizeWrapsPastCap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n7fffffffffffffff\r\n", true,
            0, "", "Chunked body would exceed cap 10485760 (have 1, +9223372036854775807 requested)" },
        FramingCase { "truncatedBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, 0, "", "socket closed after 3/10 bytes" },
        // Errors whose text merely quotes the peer's words are no closure and are not retried.
        FramingCase { "statusLineQuotingAClosure", "HTTP/1.1 socket closed before delimiter\r\n\r\n", false, 0, "",
            "Invalid HTTP status line: HTTP/1.1 socket closed before delimiter" },
        FramingCase { "lengthQuotingAClosure", "HTTP/1.1 200 OK\r\nContent-Length: socket closed after 0/1\r\n\r\n", false, 0, "",
            "Invalid Content-Length: socket closed after 0/1" },
        FramingCase { "headOverCap", "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(70000, 'a'), false, 0, "",
            "readUntil exceeded 65536 bytes before delimiter" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TetherClientTest, ContentLengthMayEqualTheCap)
{
    replyWith("HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n" + QByteArray(10485760, 'x'));
    EXPECT_EQ(awaitTask(client->get(server.url(QStringLiteral("/big")))).body.size(), 10485760);
}

// A megabyte arrives over many reads and are decoded off the main thread: every
// character, multi-byte ones split across reads included, comes through in order, and the
// connection still serves the next request.
TEST_F(TetherClientTest, LargeBodyArrivesWholeAndItsConnectionServesTheNext)
{
    QString text;
    for (int i = 0; text.size() < 800000; ++i)
        text += QStringLiteral("node-%1 caf\u00e9 \u8282\u70b9 \U0001F310\n").arg(i);
    const QByteArray bytes = text.toUtf8();
    ASSERT_GT(bytes.size(), 1024 * 1024);
    server.setHandler([bytes](QTcpSocket* socket, const ReceivedRequest& request) {
        socket->write(ScriptedHttpServer::reply(200, request.target == "/big" ? bytes : QByteArray("next")));
    });
    const TetherResponse big = awaitTask(client->get(server.url(QStringLiteral("/big"))), 20000);
    EXPECT_EQ(big.body.size(), text.size());
    EXPECT_TRUE(big.body == text);
    EXPECT_EQ(awaitTask(client->get(server.url(QStringLiteral("/n")))).body, QStringLiteral("next"));
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(TetherClientTest, ChunkedBodyMayFillTheCapButNotPassIt)
{
    const QByteArray chunk(1048576, 'x');
    QByteArray exact = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 10; ++i)
        exact += "100000\r\n" + chunk + "\r\n";
    replyWith(exact + "0\r\n\r\n");
    EXPECT_EQ(awaitTask(client->get(server.url(QStringLiteral("/big")))).body.size(), 10485760);

    replyWith(exact + "1\r\nx\r\n0\r\n\r\n");
    expectFailure<HttpFormatError>(client->get(server.url(QStringLiteral("/big"))),
        QStringLiteral("Chunked body would exceed cap 10485760 (have 10485760, +1 requested)"));
}

TEST_F(TetherClientTest, HeadAnswerCarriesNoBodyAndKeepsItsConnection)
{
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest& request) {
        if (request.method == "HEAD")
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        else
            socket->write(ScriptedHttpServer::reply(200, "after"));
    });
    const TetherResponse head = awaitTask(client->send(server.url(QStringLiteral("/h")), {}, QStringLiteral("HEAD")), 5000);
    EXPECT_EQ(head.statusCode, 200);
    EXPECT_TRUE(head.body.isEmpty());
    EXPECT_EQ(head.headers.value(QStringLiteral("content-length")), QStringLiteral("10"));
    EXPECT_EQ(awaitTask(client->get(server.url(QStringLiteral("/g")))).body, QStringLiteral("after"));
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(TetherClientTest, WritesTheRequestHeadItself)
{
    replyWith(ScriptedHttpServer::reply(200, "ok"));
    awaitTask(client->get(server.url(QStringLiteral("/a?b=1#frag")), { { QStringLiteral("Accept"), QStringLiteral(" text/plain\t ") } }));
    awaitTask(client->postJson(server.url(QStringLiteral("/p")), Json { { "k", "é" } }));

    ASSERT_EQ(server.requests().size(), 2);
    const ReceivedRequest& get = server.requests().at(0);
    EXPECT_EQ(get.requestLine, "GET /a?b=1 HTTP/1.1");
    EXPECT_EQ(get.header("Host"), QByteArray("127.0.0.1:") + QByteArray::number(server.port()));
    EXPECT_EQ(get.header("Connection"), "keep-alive");
    EXPECT_EQ(get.header("User-Agent"), "velmora/1.2.40 (linux)");
    EXPECT_EQ(get.header("Accept"), "text/plain");
    EXPECT_FALSE(get.hasHeader("Content-Length"));

    const ReceivedRequest& post = server.requests().at(1);
    EXPECT_EQ(post.requestLine, "POST /p HTTP/1.1");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("Content-Length"), "10") << "counted in UTF-8 bytes";
    EXPECT_EQ(QString::fromUtf8(post.body), QStringLiteral("{\"k\":\"é\"}"));
}

// The head is written piece by piece: an IPv6 literal keeps its brackets in Host, and a URL
// without a path asks for the root.
TEST_F(TetherClientTest, AnIpv6LiteralIsBracketedInHostAndAMissingPathIsTheRoot)
{
    QTcpServer v6;
    if (!v6.listen(QHostAddress::LocalHostIPv6, 0))
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    QByteArray head;
    QObject::connect(&v6, &QTcpServer::newConnection, &v6, [&v6, &head] {
        QTcpSocket* socket = v6.nextPendingConnection();
        QObject::connect(socket, &QIODevice::readyRead, socket, [&head, socket] {
            head += socket->readAll();
            if (head.contains("\r\n\r\n"))
                socket->write(ScriptedHttpServer::reply(200, "v6"));
        });
    });
    const TetherResponse response = awaitTask(client->get(QStringLiteral("http://[::1]:%1").arg(v6.serverPort())));
    EXPECT_EQ(response.body, QStringLiteral("v6"));
    EXPECT_TRUE(head.startsWith("GET / HTTP/1.1\r\nHost: [::1]:" + QByteArray::number(v6.serverPort())
        + "\r\nConnection: keep-alive\r\nUser-Agent: velmora/1.2.40 (linux)\r\n\r\n"))
        << head.constData();
}

// Whatever the URL names, the connection goes to the loopback server.
QCoro::Task<PooledSocket> connectToPort(quint16 port)
{
    auto* socket = new QTcpSocket;
    PooledSocket pooled = adoptSocket(socket);
    socket->connectToHost(QHostAddress::LocalHost, port);
    co_await qCoro(socket).waitForConnected();
    co_return pooled;
}

struct HostCase {
    const char* name;
    const char* url;
    const char* host;
};

class HostHeaderTest : public TetherClientTest, public ::testing::WithParamInterface<HostCase> { };

// Host is the URL's authority: the scheme's own port is left out, any other is kept.
TEST_P(HostHeaderTest, HostCarriesTheUrlsPortWhenItIsNotTheSchemesOwn)
{
    server.setHandler(
        [](QTcpSocket* socket, const ReceivedRequest& request) { socket->write(ScriptedHttpServer::reply(200, request.header("Host"))); });
    const quint16 port = server.port();
    auto anywhere = makeTestConnector({}, [port](QUrl, QString) { return connectToPort(port); });
    TetherClient echoing(anywhere.get());
    const TetherResponse response = awaitTask(echoing.get(QString::fromLatin1(GetParam().url)));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, QString::fromLatin1(GetParam().host));
}

INSTANTIATE_TEST_SUITE_P(Authorities, HostHeaderTest,
    ::testing::Values(HostCase { "HttpDefault", "http://localhost/", "localhost" },
        HostCase { "HttpExplicitDefault", "http://localhost:80/", "localhost" },
        HostCase { "HttpOtherPort", "http://localhost:8080/a", "localhost:8080" },
        HostCase { "HttpsDefault", "https://localhost/", "localhost" },
        HostCase { "HttpsExplicitDefault", "https://localhost:443/", "localhost" },
        HostCase { "HttpsOtherPort", "https://localhost:8443/", "localhost:8443" },
        HostCase { "HttpsOnPortEighty", "https://localhost:80/", "localhost:80" }, HostCase { "Ipv6Default", "http://[::1]/", "[::1]" },
        HostCase { "Ipv6OtherPort", "http://[::1]:8443/", "[::1]:8443" },
        HostCase { "Ipv6HttpsWithQuery", "https://[::1]:8443/x?y=1", "[::1]:8443" },
        HostCase { "NameLowerCased", "http://Example.COM:8080/", "example.com:8080" }),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

TEST_F(TetherClientTest, EachRequestGoesOutInOneWrite)
{
    auto made = std::make_shared<QList<CountingSocket*>>();
    auto counting = makeTestConnector({}, [made](QUrl url, QString address) { return connectCounting(url, address, made); });
    TetherClient countingClient(counting.get());
    replyWith(ScriptedHttpServer::reply(200, "ok"));
    awaitTask(countingClient.postJson(server.url(QStringLiteral("/p")), Json { { "k", std::string(100000, 'x') } }));
    awaitTask(countingClient.get(server.url(QStringLiteral("/g"))));
    ASSERT_EQ(made->size(), 1);
    // A plain connection hands a request to the kernel itself; Qt's buffered write sees at
    // most what the kernel did not take, once.
    EXPECT_LE(made->first()->writes, 2);
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests().at(0).body.size(), 100008);
}

TEST_F(TetherClientTest, ARequestLargerThanTheKernelTakesAtOnceArrivesWholeAndInOrder)
{
    auto made = std::make_shared<QList<CountingSocket*>>();
    auto counting = makeTestConnector({}, [made](QUrl url, QString address) { return connectCounting(url, address, made); });
    TetherClient countingClient(counting.get());
    replyWith(ScriptedHttpServer::reply(200, "ok"));
    std::string text;
    for (int i = 0; text.size() < 8u * 1024 * 1024; ++i)
        text += std::to_string(i) + ',';
    const TetherResponse response = awaitTask(countingClient.postJson(server.url(QStringLiteral("/big")), Json { { "k", text } }));
    EXPECT_EQ(response.statusCode, 200);
    ASSERT_EQ(made->size(), 1);
    EXPECT_LE(made->first()->writes, 1);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().at(0).body, QByteArray::fromStdString("{\"k\":\"" + text + "\"}"));
}

TEST_F(TetherClientTest, UserAgentComesFirstAndCallerReplacesItInPlace)
{
    const HttpHeaders merged = TetherClient::withUserAgent(
        { { QStringLiteral("Accept"), QStringLiteral("a") }, { QStringLiteral("User-Agent"), QStringLiteral("mine") } });
    const HttpHeaders expected { { QStringLiteral("User-Agent"), QStringLiteral("mine") },
        { QStringLiteral("Accept"), QStringLiteral("a") } };
    EXPECT_EQ(merged, expected);
}

TEST_F(TetherClientTest, RefusesNamesThatWouldSplitTheHeadBeforeSending)
{
    const QList<QPair<QString, QString>> bad {
        { QStringLiteral("X-A\r\nX-B"), QStringLiteral("v") },
        { QStringLiteral("X-A\nX-B"), QStringLiteral("v") },
        { QString(QStringLiteral("X-A")) + QChar(0), QStringLiteral("v") },
    };
    for (const auto& header : bad)
        expectFailure<InvalidRequestError>(client->get(server.url(QStringLiteral("/")), { header }), QStringLiteral("CR, LF or NUL"));
    const QStringList badMethods { QStringLiteral("GET /x HTTP/1.1\r\n"), QStringLiteral("GET\n"), QStringLiteral("GET\r"),
        QStringLiteral("G\u00c9T"), QStringLiteral("GET(1)"), QString() };
    for (const QString& method : badMethods)
        expectFailure<InvalidRequestError>(client->send(server.url(QStringLiteral("/")), {}, method), QStringLiteral("not a token"));
    EXPECT_EQ(server.connectionsAccepted(), 0);
}

TEST_F(TetherClientTest, StripsControlCharactersFromHeaderValues)
{
    replyWith("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const HttpHeaders headers { { QStringLiteral("X-A"), QStringLiteral(" v\r\nX-Injected: 1 ") },
        { QStringLiteral("X-B"), QString(QStringLiteral("v")) + QChar(0) + QStringLiteral("w\t\x7f") } };
    awaitTask(client->get(server.url(QStringLiteral("/")), headers));
    ASSERT_EQ(server.requests().size(), 1);
    const ReceivedRequest& sent = server.requests().first();
    EXPECT_EQ(sent.header("X-A"), "vX-Injected: 1");
    EXPECT_EQ(sent.header("X-B"), "vw");
    EXPECT_FALSE(sent.hasHeader("X-Injected")) << "no second header line reached the wire";
}

struct ReuseCase {
    const char* name;
    QByteArray reply;
    int connections;
};

class ReuseTest : public TetherClientTest, public ::testing::WithParamInterface<ReuseCase> { };

TEST_P(ReuseTest, ReusesOnlyWhatTheResponseAllows)
{
    replyWith(GetParam().reply);
    awaitTask(client->get(server.url(QStringLiteral("/1"))));
    awaitTask(client->get(server.url(QStringLiteral("/2"))));
    EXPECT_EQ(server.connectionsAccepted(), GetParam().connections);
}

INSTANTIATE_TEST_SUITE_P(Responses, ReuseTest,
    ::testing::Values(ReuseCase { "http11", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 1 },
        ReuseCase { "close", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, close\r\nContent-Length: 1\r\n\r\nx", 2 },
        ReuseCase { "http10", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 2 },
        ReuseCase { "http10KeepAlive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", 1 },
        ReuseCase { "serverError", "HTTP/1.1 503 Busy\r\nContent-Length: 1\r\n\r\nx", 2 }),
    [](const auto& info) { return std::string(info.param.name); });

// The server drops a kept-alive connection as the next request arrives on it.
void dropSecondRequestOnFirstConnection(ScriptedHttpServer& server)
{
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest& request) {
        static int seenOnFirst = 0;
        if (request.connection == 1 && ++seenOnFirst == 2) {
            seenOnFirst = 0;
            socket->abort();
            return;
        }
        socket->write(ScriptedHttpServer::reply(200, "conn" + QByteArray::number(request.connection)));
    });
}

TEST_F(TetherClientTest, StaleKeptAliveConnectionRetriesGetOnce)
{
    dropSecondRequestOnFirstConnection(server);
    awaitTask(client->get(server.url(QStringLiteral("/1"))));
    const TetherResponse second = awaitTask(client->get(server.url(QStringLiteral("/2"))));
    EXPECT_EQ(second.body, QStringLiteral("conn2"));
    EXPECT_EQ(log.count(QStringLiteral("[TetherClient] Stale-connection error, retrying with fresh: ")), 1);
}

TEST_F(TetherClientTest, StaleKeptAliveConnectionMakesPostMaybeSent)
{
    dropSecondRequestOnFirstConnection(server);
    awaitTask(client->postJson(server.url(QStringLiteral("/1")), Json::object()));
    expectFailure<TetherMaybeSentException>(client->postJson(server.url(QStringLiteral("/2")), Json::object()),
        QStringLiteral("HTTP request may have been sent; its outcome is unknown"));
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(TetherClientTest, BytesOnAnIdleConnectionAreNeverTakenAsTheNextResponse)
{
    QPointer<QTcpSocket> first;
    server.setHandler([&first](QTcpSocket* socket, const ReceivedRequest& request) {
        if (request.connection == 1)
            first = socket;
        socket->write(ScriptedHttpServer::reply(200, "fresh" + QByteArray::number(request.connection)));
    });
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    awaitTask(client->get(server.url(QStringLiteral("/1"))));
    ASSERT_EQ(client->pool().idleCount(origin), 1);

    first->write(ScriptedHttpServer::reply(200, "stale"));
    ASSERT_TRUE(waitFor([&] { return client->pool().idleCount(origin) == 0; }));
    EXPECT_EQ(client->pool().openCount(origin), 0);
    EXPECT_EQ(awaitTask(client->get(server.url(QStringLiteral("/2")))).body, QStringLiteral("fresh2"));
}

TEST_F(TetherClientTest, AParkedConnectionWhosePeerClosesIsDroppedBeforeTheNextRequest)
{
    QPointer<QTcpSocket> first;
    server.setHandler([&first](QTcpSocket* socket, const ReceivedRequest& request) {
        if (request.connection == 1)
            first = socket;
        socket->write(ScriptedHttpServer::reply(200, "conn" + QByteArray::number(request.connection)));
    });
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    awaitTask(client->get(server.url(QStringLiteral("/1"))));
    ASSERT_EQ(client->pool().idleCount(origin), 1);

    first->disconnectFromHost();
    ASSERT_TRUE(waitFor([&] { return client->pool().openCount(origin) == 0; }));
    EXPECT_EQ(client->pool().idleCount(origin), 0);
    EXPECT_EQ(awaitTask(client->get(server.url(QStringLiteral("/2")))).body, QStringLiteral("conn2"));
    EXPECT_EQ(log.count(QStringLiteral("[TetherClient] Stale-connection error, retrying with fresh: ")), 0)
        << "noticed while parked, not found stale on use";
}

// The head's end and the body cut across reads, on a kept-alive connection: each piece
// resumes the framing, and the connection serves the next request.
TEST_F(TetherClientTest, AResponseArrivingInPiecesCompletesAndItsConnectionServesTheNext)
{
    QPointer<QTcpSocket> peer;
    server.setHandler([&peer](QTcpSocket* socket, const ReceivedRequest& request) {
        if (request.target == "/pieces")
            peer = socket;
        else
            socket->write(ScriptedHttpServer::reply(200, "next"));
    });
    Future<TetherResponse> get = toFuture(client->get(server.url(QStringLiteral("/pieces"))));
    ASSERT_TRUE(waitFor([&] { return !peer.isNull(); }));
    for (const QByteArray& piece : { QByteArray("HTTP/1.1 200 OK\r\nContent-Le"), QByteArray("ngth: 11\r\n\r"), QByteArray("\nhello"),
             QByteArray(" wor"), QByteArray("ld") }) {
        ASSERT_FALSE(get.isReady());
        peer->write(piece);
        peer->flush();
        waitFor([] { return false; }, 20); // lets the piece reach the client on its own
    }
    ASSERT_TRUE(waitUntilReady(get));
    EXPECT_EQ(get.result().body, QStringLiteral("hello world"));
    EXPECT_EQ(awaitTask(client->get(server.url(QStringLiteral("/n")))).body, QStringLiteral("next"));
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(TetherClientTest, BytesLeftBehindAResponseCloseItsConnection)
{
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest& request) {
        socket->write(
            ScriptedHttpServer::reply(200, "r" + QByteArray::number(request.connection)) + ScriptedHttpServer::reply(200, "extra"));
    });
    awaitTask(client->get(server.url(QStringLiteral("/1"))));
    EXPECT_EQ(awaitTask(client->get(server.url(QStringLiteral("/2")))).body, QStringLiteral("r2"));
}

TEST_F(TetherClientTest, AbruptServerGetsOneRetryThenTheError)
{
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest&) { socket->abort(); });
    try {
        awaitTask(client->get(server.url(QStringLiteral("/"))));
        ADD_FAILURE() << "expected a failure";
    } catch (const TetherMaybeSentException&) {
        ADD_FAILURE() << "a GET is never reported as maybe sent";
    } catch (const AppError& e) {
        EXPECT_TRUE(e.code() == QLatin1String("socket") || e.code() == QLatin1String("http_format")) << e.what();
    }
    EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST_F(TetherClientTest, ServerClosingBeforeAnyBodyGetsOneRetryThenTheError)
{
    replyWith("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true);
    expectFailure<HttpFormatError>(client->get(server.url(QStringLiteral("/"))), QStringLiteral("socket closed after 0/10 bytes"));
    EXPECT_EQ(server.connectionsAccepted(), 2);
    EXPECT_EQ(log.count(QStringLiteral("[TetherClient] Stale-connection error, retrying with fresh: ")), 1);
}

TEST_F(TetherClientTest, SilentServerRunsIntoTheDeadline)
{
    server.setHandler([](QTcpSocket*, const ReceivedRequest&) {});
    Future<TetherResponse> get = toFuture(client->get(server.url(QStringLiteral("/slow"))));
    Future<TetherResponse> post = toFuture(
        client->send(server.url(QStringLiteral("/slow")), {}, QStringLiteral("POST"), std::chrono::seconds(5), QStringLiteral("b")));
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 2; }));
    advance(std::chrono::seconds(5));
    ASSERT_TRUE(post.isReady());
    EXPECT_THROW(post.result(), TetherMaybeSentException);
    EXPECT_FALSE(get.isReady());
    advance(std::chrono::milliseconds(14999));
    EXPECT_FALSE(get.isReady()) << "the default time-out is 20 s";
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(get.isReady());
    EXPECT_THROW(get.result(), TimeoutError);
    EXPECT_EQ(server.requests().size(), 2) << "a time-out is not a stale connection";
}

// A body without a length that goes on past the 10 MiB cap (the peer never closes) is refused
// at the cap instead of being read to an end that may never come.
TEST_F(TetherClientTest, ABodyWithoutALengthIsRefusedAtTheCap)
{
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest&) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n");
        socket->write(QByteArray(10485760 + 65536, 'b'));
    });
    expectFailure<HttpFormatError>(
        client->get(server.url(QStringLiteral("/endless"))), QStringLiteral("Body exceeded 10485760 bytes (close-delimited)"));
}

// A peer that sends its answer a byte every 2 s never gets more than the request's 20 s:
// arriving bytes do not push the deadline on.
TEST_F(TetherClientTest, AReplyTrickledAByteAtATimeStillEndsAtTheDeadline)
{
    QPointer<QTcpSocket> peer;
    server.setHandler([&peer](QTcpSocket* socket, const ReceivedRequest&) {
        peer = socket;
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    });
    Future<TetherResponse> get = toFuture(client->get(server.url(QStringLiteral("/trickle"))));
    ASSERT_TRUE(waitFor([&] { return !peer.isNull(); }));
    for (int second = 2; second < 20; second += 2) {
        advance(std::chrono::seconds(2));
        ASSERT_FALSE(get.isReady()) << "ended after " << second << " s";
        ASSERT_FALSE(peer.isNull());
        peer->write("x");
        peer->flush();
        waitFor([] { return false; }, 20); // lets the byte reach the client before time moves on
    }
    advance(std::chrono::seconds(2));
    ASSERT_TRUE(get.isReady());
    EXPECT_THROW(get.result(), TimeoutError);
}

TEST_F(TetherClientTest, ConnectionRefusedIsANetworkError)
{
    const RefusedPort refused;
    const quint16 closedPort = refused.port();
    expectFailure<TetherNetworkException>(client->get(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort)),
        QStringLiteral("TetherNetworkException(CONNECT http://127.0.0.1:%1/, errno=111, transient=false)").arg(closedPort));
}

TEST_F(TetherClientTest, CoreTransportAnswersFirstWhenItTakesTheRequest)
{
    replyWith(ScriptedHttpServer::reply(200, "socket"));
    client->setCoreTransport([](CoreTransportRequest request) -> QCoro::Task<std::optional<CoreTransportResponse>> {
        if (!request.url.path().startsWith(QLatin1String("/core")))
            co_return std::nullopt;
        co_return CoreTransportResponse { 201, { { QStringLiteral("X-Core"), QStringLiteral("1") } },
            request.url.path() == QLatin1String("/core-bad") ? QByteArray("\xff") : QByteArray("core") };
    });
    const TetherResponse viaCore = awaitTask(client->get(server.url(QStringLiteral("/core"))));
    EXPECT_EQ(viaCore.statusCode, 201);
    EXPECT_EQ(viaCore.body, QStringLiteral("core"));
    EXPECT_EQ(viaCore.headers.value(QStringLiteral("X-Core")), QStringLiteral("1"));
    expectFailure<HttpFormatError>(client->get(server.url(QStringLiteral("/core-bad"))), QStringLiteral("UTF-8"));
    EXPECT_EQ(awaitTask(client->get(server.url(QStringLiteral("/other")))).body, QStringLiteral("socket"));
    EXPECT_EQ(server.requests().size(), 1);
}

} // namespace

namespace {

TEST_F(TetherClientTest, HttpsRequestsVerifyThePeerAndReuseTheConnection)
{
    ScriptedHttpServer tls(fixturePath(QStringLiteral("localhost.pem")), fixturePath(QStringLiteral("localhost.key")));
    tls.setHandler([](QTcpSocket* socket, const ReceivedRequest& request) {
        socket->write(ScriptedHttpServer::reply(200, "secure " + request.target));
    });
    EXPECT_EQ(awaitTask(client->get(tls.url(QStringLiteral("/one")))).body, QStringLiteral("secure /one"));
    EXPECT_EQ(awaitTask(client->get(tls.url(QStringLiteral("/two")))).body, QStringLiteral("secure /two"));
    EXPECT_EQ(tls.connectionsAccepted(), 1);
    EXPECT_EQ(tls.requests().first().header("Host"), QByteArray("localhost:") + QByteArray::number(tls.port()));

    ScriptedHttpServer untrusted(fixturePath(QStringLiteral("untrusted.pem")), fixturePath(QStringLiteral("untrusted.key")));
    expectFailure<TlsError>(client->get(untrusted.url(QStringLiteral("/"))));
    EXPECT_TRUE(untrusted.requests().isEmpty());
}

TEST_F(TetherClientTest, InitialisesOnceAndLogsTheUserAgent)
{
    awaitTask(client->ensureInitialized());
    awaitTask(client->initialize());
    EXPECT_TRUE(client->isInitialized());
    EXPECT_EQ(log.count(QStringLiteral("[TetherClient] Initialized with ")), 1);
    EXPECT_TRUE(log.lines.first().endsWith(QStringLiteral(", UA=velmora/1.2.40 (linux)")));
}

} // namespace

#include "app/transport/http_overrides.h"
#include "app/transport/secure_socket_context_provider.h"

namespace {

class HttpOverridesTest : public ::testing::Test {
protected:
    void SetUp() override { HttpOverrides::resetForTests(); }
    void TearDown() override { HttpOverrides::resetForTests(); }
};

TEST_F(HttpOverridesTest, InstallInitialisesTheClientOnceAndSignalsReadiness)
{
    EXPECT_FALSE(HttpOverrides::transportReady().isReady());
    awaitTask(HttpOverrides::install());
    EXPECT_TRUE(HttpOverrides::isInstalled());
    EXPECT_TRUE(TetherClient::instance().isInitialized());
    EXPECT_TRUE(HttpOverrides::transportReady().isReady());
    awaitTask(HttpOverrides::install());

    QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1/")));
    HttpOverrides::prepare(request);
    EXPECT_EQ(request.header(QNetworkRequest::UserAgentHeader).toString(), QStringLiteral("velmora/1.2.40 (linux)"));
    EXPECT_EQ(request.transferTimeout(), 30000);
    EXPECT_EQ(request.sslConfiguration().peerVerifyMode(), QSslSocket::VerifyPeer);
}

TEST_F(HttpOverridesTest, TheSystemRootsAreReadAtTheFirstRequestNotAtInstall)
{
    SecureSocketContextProvider& context = SecureSocketContextProvider::instance();
    const int loadedBefore = context.loaded();
    awaitTask(HttpOverrides::install());
    EXPECT_EQ(context.loaded(), loadedBefore) << "parsing the roots is no part of the start";

    QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1/")));
    HttpOverrides::prepare(request);
    EXPECT_GT(context.loaded(), 0) << "this machine's CA bundle, read for the first TLS use";
}

} // namespace

#include "app/log/secure_logger.h"

namespace {

QStringList g_qtMessages;
void collectQtMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_qtMessages << message;
}

TEST(TransportLogTest, LinesGoToTheApplicationLogAndNeverToQtMessages)
{
    QStringList logged;
    const auto previousTap = SecureLogger::setMessageTap([&logged](const QString& line) { logged << line; });
    g_qtMessages.clear();
    const QtMessageHandler previousHandler = qInstallMessageHandler(&collectQtMessage);
    TransportLog::write(QStringLiteral("[TetherClient] Following redirect 302: GET https://a.test/x?token=t -> GET https://b.test/"));
    qInstallMessageHandler(previousHandler);
    SecureLogger::setMessageTap(previousTap);
    EXPECT_EQ(logged,
        QStringList { QStringLiteral("[TetherClient] Following redirect 302: GET https://a.test/x?token=t -> GET https://b.test/") });
    EXPECT_TRUE(g_qtMessages.isEmpty()) << qPrintable(g_qtMessages.join(QLatin1Char('\n')));
}

} // namespace
