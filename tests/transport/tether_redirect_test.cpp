#include "app/transport/socket_error.h"
#include "app/transport/tether_client.h"
#include "tests/transport/scripted_http_server.h"
#include "tests/transport/transport_test_support.h"

namespace {

// /<status>/<rest> answers <status> with Location <rest>; /to?<url> redirects to that URL;
// anything else answers 200.
class TetherRedirectTest : public VirtualTimeTest {
protected:
    std::unique_ptr<SocketConnector> connector = makeTestConnector();
    std::unique_ptr<TetherClient> client = std::make_unique<TetherClient>(connector.get());
    ScriptedHttpServer server;
    LogCapture log;

    void SetUp() override
    {
        server.setHandler([](QTcpSocket* socket, const ReceivedRequest& request) {
            const QList<QByteArray> parts = request.target.split('/');
            bool isStatus = false;
            const int status = parts.value(1).toInt(&isStatus);
            if (isStatus && status >= 300) {
                QByteArray location = request.target.mid(parts.value(1).size() + 1);
                if (location.startsWith("/http"))
                    location.remove(0, 1);
                socket->write(ScriptedHttpServer::reply(status, {}, { "Location: " + location }));
            } else if (request.target.startsWith("/to?"))
                socket->write(
                    ScriptedHttpServer::reply(302, {}, { "Location: " + QByteArray::fromPercentEncoding(request.target.mid(4)) }));
            else
                socket->write(ScriptedHttpServer::reply(200, "landed"));
        });
    }

    const ReceivedRequest& last() const { return server.requests().last(); }
};

struct MethodCase {
    const char* name;
    const char* method;
    int status;
    const char* followedWith;
    bool keepsBody;
};

class RedirectMethodTest : public TetherRedirectTest, public ::testing::WithParamInterface<MethodCase> { };

TEST_P(RedirectMethodTest, FollowsWithTheRightMethodAndBody)
{
    const MethodCase& c = GetParam();
    const std::optional<QString> body
        = QString::fromLatin1(c.method) == QLatin1String("HEAD") ? std::nullopt : std::optional<QString>(QStringLiteral("payload"));
    const TetherResponse response = awaitTask(client->send(server.url(QStringLiteral("/%1/landing").arg(c.status)),
        { { QStringLiteral("Content-Type"), QStringLiteral("text/plain") }, { QStringLiteral("Accept"), QStringLiteral("*/*") } },
        QString::fromLatin1(c.method), std::nullopt, body));
    EXPECT_EQ(response.statusCode, 200);
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(last().requestLine, QByteArray(c.followedWith) + " /landing HTTP/1.1");
    EXPECT_EQ(last().body, c.keepsBody ? QByteArray("payload") : QByteArray());
    EXPECT_EQ(last().hasHeader("Content-Length"), c.keepsBody);
    EXPECT_EQ(last().hasHeader("Content-Type"), c.keepsBody);
    EXPECT_EQ(last().header("Accept"), "*/*");
}

INSTANTIATE_TEST_SUITE_P(Statuses, RedirectMethodTest,
    ::testing::Values(MethodCase { "post302", "POST", 302, "GET", false }, MethodCase { "post301", "POST", 301, "GET", false },
        MethodCase { "post303", "POST", 303, "GET", false }, MethodCase { "head303", "HEAD", 303, "GET", false },
        MethodCase { "post307", "POST", 307, "POST", true }, MethodCase { "put308", "PUT", 308, "PUT", true }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TetherRedirectTest, CrossOriginDropsCredentialsButKeepsAccept)
{
    const QString target = QStringLiteral("http://localhost:%1/landing").arg(server.port());
    awaitTask(client->get(server.url(QStringLiteral("/to?") + QString::fromLatin1(QUrl::toPercentEncoding(target))),
        { { QStringLiteral("Authorization"), QStringLiteral("Bearer t") }, { QStringLiteral("Cookie"), QStringLiteral("c=1") },
            { QStringLiteral("X-Device-ID"), QStringLiteral("d") }, { QStringLiteral("Accept"), QStringLiteral("a/b") } }));
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(last().header("Host"), QByteArray("localhost:") + QByteArray::number(server.port()));
    EXPECT_FALSE(last().hasHeader("Authorization"));
    EXPECT_FALSE(last().hasHeader("Cookie"));
    EXPECT_FALSE(last().hasHeader("X-Device-ID"));
    EXPECT_EQ(last().header("Accept"), "a/b");
    EXPECT_EQ(log.count(QStringLiteral(
                  "[TetherClient] Cross-origin redirect 127.0.0.1 -> localhost: stripping Authorization/Cookie/X-* headers")),
        1);
}

TEST_F(TetherRedirectTest, AnotherPortOfTheSameHostIsAnotherOrigin)
{
    ScriptedHttpServer otherPort;
    otherPort.setHandler([](QTcpSocket* socket, const ReceivedRequest&) { socket->write(ScriptedHttpServer::reply(200, "landed")); });
    ASSERT_NE(otherPort.port(), server.port());
    const QString target = QStringLiteral("http://127.0.0.1:%1/landing").arg(otherPort.port());
    awaitTask(client->get(server.url(QStringLiteral("/to?") + QString::fromLatin1(QUrl::toPercentEncoding(target))),
        { { QStringLiteral("Authorization"), QStringLiteral("Bearer t") }, { QStringLiteral("Cookie"), QStringLiteral("c=1") } }));
    ASSERT_EQ(otherPort.requests().size(), 1);
    EXPECT_FALSE(otherPort.requests().first().hasHeader("Authorization"));
    EXPECT_FALSE(otherPort.requests().first().hasHeader("Cookie"));
}

TEST_F(TetherRedirectTest, SameOriginKeepsCredentials)
{
    awaitTask(client->get(server.url(QStringLiteral("/302/landing")), { { QStringLiteral("Authorization"), QStringLiteral("Bearer t") } }));
    EXPECT_EQ(last().header("Authorization"), "Bearer t");
}

TEST_F(TetherRedirectTest, BodyIsNeverCarriedToAnotherOrigin)
{
    const QString target = QStringLiteral("http://localhost:%1/landing").arg(server.port());
    const TetherResponse response = awaitTask(
        client->send(server.url(QStringLiteral("/307/") + target), {}, QStringLiteral("POST"), std::nullopt, QStringLiteral("secret")));
    EXPECT_EQ(response.statusCode, 307);
    EXPECT_EQ(response.headers.value(QStringLiteral("location")), target);
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(TetherRedirectTest, CycleFailsOnTheRepeatedHop)
{
    const QString a = server.url(QStringLiteral("/loop-a"));
    // A -> B -> A: the third hop is A again.
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest& request) {
        const QByteArray next = request.target == "/loop-a" ? "/loop-b" : "/loop-a";
        socket->write(ScriptedHttpServer::reply(302, {}, { "Location: " + next }));
    });
    try {
        awaitTask(client->get(a));
        ADD_FAILURE() << "expected the cycle to fail";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Redirect cycle detected"));
    }
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_EQ(
        log.count(QStringLiteral("Redirect cycle detected at http://127.0.0.1:%1/loop-a; aborting after 2 hops").arg(server.port())), 1);
}

TEST_F(TetherRedirectTest, SixthRedirectIsReturnedAsIs)
{
    server.setHandler([](QTcpSocket* socket, const ReceivedRequest& request) {
        const int n = request.target.mid(2).toInt();
        socket->write(ScriptedHttpServer::reply(302, {}, { "Location: /r" + QByteArray::number(n + 1) }));
    });
    const TetherResponse response = awaitTask(client->get(server.url(QStringLiteral("/r1"))));
    EXPECT_EQ(response.statusCode, 302);
    EXPECT_EQ(response.headers.value(QStringLiteral("location")), QStringLiteral("/r7"));
    EXPECT_EQ(server.requests().size(), 6);
}

} // namespace
