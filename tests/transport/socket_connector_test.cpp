#include "app/transport/platform_http_client.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_network_exception.h"
#include "app/transport/tls_error.h"
#include "tests/transport/scripted_http_server.h"
#include "tests/transport/transport_test_support.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// A connectOne that fails each address with the scripted errors in turn.
class ScriptedConnect {
public:
    QMap<QString, QList<std::exception_ptr>> failures;
    QStringList attempts;

    SocketConnector::ConnectOne function()
    {
        return [this](QUrl, QString address) -> QCoro::Task<PooledSocket> {
            attempts.append(address);
            QList<std::exception_ptr>& queue = failures[address];
            if (!queue.isEmpty())
                std::rethrow_exception(queue.takeFirst());
            co_return adoptSocket(new QTcpSocket());
        };
    }
};

std::exception_ptr socketError(const QString& text, int code)
{
    return std::make_exception_ptr(SocketError(text, code));
}

class SocketConnectorTest : public VirtualTimeTest {
protected:
    ScriptedConnect script;
    LogCapture log;
    const QUrl url { QStringLiteral("https://api.example.test/x") };

    std::unique_ptr<SocketConnector> connectorFor(QStringList addresses)
    {
        return makeTestConnector({ { QStringLiteral("api.example.test"), addresses } }, script.function());
    }
};

TEST_F(SocketConnectorTest, RefusedFirstAddressMovesToTheNext)
{
    script.failures[QStringLiteral("10.0.0.1")] = { socketError(QStringLiteral("Connection refused"), 111) };
    auto connector = connectorFor({ QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2") });
    awaitTask(connector->connectWithAddressRetry(url));
    EXPECT_EQ(script.attempts, (QStringList { QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2") }));
    EXPECT_EQ(log.count(QStringLiteral("[TetherClient] Connect retry via next IP after 10.0.0.1 failed: ")), 1);
    EXPECT_EQ(log.count(QStringLiteral("[TetherClient] Established socket via 10.0.0.2 for api.example.test")), 1);
}

TEST_F(SocketConnectorTest, TransientErrorRetriesTheSameAddressOnceAfterAPause)
{
    script.failures[QStringLiteral("10.0.0.1")]
        = { socketError(QStringLiteral("unreachable"), 10051), socketError(QStringLiteral("unreachable"), 10051) };
    auto connector = connectorFor({ QStringLiteral("10.0.0.1") });
    Future<PooledSocket> f = toFuture(connector->connectWithAddressRetry(url));
    advance(std::chrono::milliseconds(199));
    EXPECT_EQ(script.attempts.size(), 1);
    advance(std::chrono::milliseconds(400));
    ASSERT_TRUE(f.isReady());
    EXPECT_EQ(script.attempts.size(), 2);
    try {
        f.result();
        ADD_FAILURE() << "expected a failure";
    } catch (const TetherNetworkException& e) {
        EXPECT_TRUE(e.transient());
        EXPECT_EQ(e.method(), QStringLiteral("CONNECT"));
        EXPECT_EQ(QString::fromUtf8(e.what()),
            QStringLiteral("TetherNetworkException(CONNECT https://api.example.test/x, errno=10051, transient=true): unreachable"));
    }
    EXPECT_EQ(log.count(QStringLiteral("[TetherClient] Transient socket error from 10.0.0.1 (errno=10051); retrying same IP after ")), 1);
}

TEST_F(SocketConnectorTest, RefusedOnlyAddressIsNotRetried)
{
    script.failures[QStringLiteral("10.0.0.1")] = { socketError(QStringLiteral("Connection refused"), 111) };
    auto connector = connectorFor({ QStringLiteral("10.0.0.1") });
    try {
        awaitTask(connector->connectWithAddressRetry(url));
        ADD_FAILURE() << "expected a failure";
    } catch (const TetherNetworkException& e) {
        EXPECT_FALSE(e.transient());
    }
    EXPECT_EQ(script.attempts.size(), 1);
}

TEST_F(SocketConnectorTest, TlsFailureMovesOnAndReachesTheCallerUnwrapped)
{
    script.failures[QStringLiteral("10.0.0.1")] = { std::make_exception_ptr(TlsError(QStringLiteral("bad chain"))) };
    script.failures[QStringLiteral("10.0.0.2")] = { std::make_exception_ptr(TlsError(QStringLiteral("bad chain again"))) };
    auto connector = connectorFor({ QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2") });
    try {
        awaitTask(connector->connectWithAddressRetry(url));
        ADD_FAILURE() << "expected a failure";
    } catch (const TlsError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("bad chain again"));
    }
    EXPECT_EQ(log.count(QStringLiteral("[TetherClient] TLS/connect retry via next IP after 10.0.0.1 failed: ")), 1);
}

TEST_F(SocketConnectorTest, LiteralAndUnresolvedHostsConnectByTheirOwnName)
{
    auto literal = makeTestConnector({}, script.function());
    awaitTask(literal->connectWithAddressRetry(QUrl(QStringLiteral("http://10.1.2.3/"))));
    auto unresolved = connectorFor({});
    awaitTask(unresolved->connectWithAddressRetry(url));
    EXPECT_EQ(script.attempts, (QStringList { QStringLiteral("10.1.2.3"), QStringLiteral("api.example.test") }));
    EXPECT_EQ(log.count(QStringLiteral("Established socket via")), 0);
}

TEST(SocketConnectorRules, TransientSocketErrors)
{
    EXPECT_TRUE(SocketConnector::isTransientSocketError(SocketError(QStringLiteral("x"), 101)));
    EXPECT_TRUE(SocketConnector::isTransientSocketError(SocketError(QStringLiteral("Cannot assign requested address"))));
    EXPECT_FALSE(SocketConnector::isTransientSocketError(SocketError(QStringLiteral("Connection refused"), 111)));
}

// Real handshakes against the loopback server.
class TlsConnectTest : public VirtualTimeTest {
protected:
    std::unique_ptr<SocketConnector> connector = makeTestConnector({ { QStringLiteral("localhost"), { QStringLiteral("127.0.0.1") } },
        { QStringLiteral("wrong.test"), { QStringLiteral("127.0.0.1") } } });
};

TEST_F(TlsConnectTest, TrustedPeerWithMatchingNameConnects)
{
    ScriptedHttpServer server(fixturePath(QStringLiteral("localhost.pem")), fixturePath(QStringLiteral("localhost.key")));
    PooledSocket socket = awaitTask(connector->connectWithAddressRetry(QUrl(server.url(QStringLiteral("/")))));
    auto* ssl = qobject_cast<QSslSocket*>(socket.get());
    ASSERT_NE(ssl, nullptr);
    EXPECT_TRUE(ssl->isEncrypted());
    EXPECT_EQ(ssl->peerAddress(), QHostAddress(QStringLiteral("127.0.0.1")));
}

TEST_F(TlsConnectTest, SocketsSendWithoutWaitingForAnAck)
{
    ScriptedHttpServer plain;
    ScriptedHttpServer tls(fixturePath(QStringLiteral("localhost.pem")), fixturePath(QStringLiteral("localhost.key")));
    for (const QString& url : { plain.url(QStringLiteral("/")), tls.url(QStringLiteral("/")) }) {
        PooledSocket socket = awaitTask(connector->connectWithAddressRetry(QUrl(url)));
        EXPECT_EQ(socket->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1) << url.toStdString();
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(::getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_EQ(noDelay, 1) << url.toStdString();
    }
}

TEST_F(TlsConnectTest, UntrustedChainOrWrongNameIsRefused)
{
    // Both are refusals of the certificate, and the error says so by its cause.
    const auto refusedCertificate = [this](const QUrl& url) {
        try {
            awaitTask(connector->connectWithAddressRetry(url));
        } catch (const TlsError& e) {
            return e.cause() == TlsError::Cause::certificate;
        }
        return false;
    };
    ScriptedHttpServer untrusted(fixturePath(QStringLiteral("untrusted.pem")), fixturePath(QStringLiteral("untrusted.key")));
    EXPECT_TRUE(refusedCertificate(QUrl(untrusted.url(QStringLiteral("/")))));

    ScriptedHttpServer trusted(fixturePath(QStringLiteral("localhost.pem")), fixturePath(QStringLiteral("localhost.key")));
    EXPECT_TRUE(refusedCertificate(QUrl(QStringLiteral("https://wrong.test:%1/").arg(trusted.port()))));
    EXPECT_TRUE(untrusted.requests().isEmpty());
    EXPECT_TRUE(trusted.requests().isEmpty());
}

// The platform client sees the refused certificate before the handshake fails, and says so.
TEST_F(TlsConnectTest, ThePlatformClientReportsARefusedCertificateAsSuch)
{
    ScriptedHttpServer untrusted(fixturePath(QStringLiteral("untrusted.pem")), fixturePath(QStringLiteral("untrusted.key")));
    PlatformHttpClient client;
    try {
        awaitTask(client.get(QUrl(untrusted.url(QStringLiteral("/"))), {}));
        ADD_FAILURE() << "an untrusted chain cannot be accepted";
    } catch (const TlsError& e) {
        EXPECT_EQ(e.cause(), TlsError::Cause::certificate) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not reported as a TLS failure: " << e.what();
    }
    EXPECT_TRUE(untrusted.requests().isEmpty());
}

TEST_F(TlsConnectTest, APeerThatHangsUpDuringTheHandshakeIsATlsFailure)
{
    // Reads the client's hello, then closes: the connection stood, the handshake did not.
    QTcpServer peer;
    ASSERT_TRUE(peer.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    QObject::connect(&peer, &QTcpServer::newConnection, &peer, [&peer] {
        QTcpSocket* accepted = peer.nextPendingConnection();
        QObject::connect(accepted, &QTcpSocket::readyRead, accepted, [accepted] {
            accepted->readAll();
            accepted->close();
        });
    });
    try {
        awaitTask(connector->connectWithAddressRetry(QUrl(QStringLiteral("https://localhost:%1/").arg(peer.serverPort()))));
        ADD_FAILURE() << "the handshake cannot succeed";
    } catch (const TlsError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("TLS handshake failed"))) << e.what();
        EXPECT_EQ(e.cause(), TlsError::Cause::handshake);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not reported as a TLS failure: " << e.what();
    }
}

} // namespace
