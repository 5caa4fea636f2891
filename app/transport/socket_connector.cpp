#include "app/transport/socket_connector.h"

#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/transport/name_resolver_service.h"
#include "app/transport/network_failure.h"
#include "app/transport/qt_network_errors.h"
#include "app/transport/secure_socket_context_provider.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_network_exception.h"
#include "app/transport/tls_error.h"
#include "app/transport/transport_log.h"

#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>

#include <set>

namespace {

const std::set<int>& transientCodes()
{
    static const std::set<int> codes { 49, 50, 51, 65, 99, 100, 101, 113, 10049, 10050, 10051, 10065 };
    return codes;
}

bool isTlsFailure(QAbstractSocket::SocketError error)
{
    return error == QAbstractSocket::SslHandshakeFailedError || error == QAbstractSocket::SslInternalError
        || error == QAbstractSocket::SslInvalidUserDataError;
}

// Waits for `done` on the socket, failing with the socket's error, within limit.
QCoro::Task<void> waitForSocket(QAbstractSocket* socket, bool tls, Duration limit, QString timeoutText, QString address, int port)
{
    Completer<void> outcome;
    QList<QMetaObject::Connection> links;
    if (tls) {
        auto* ssl = static_cast<QSslSocket*>(socket);
        links << QObject::connect(ssl, &QSslSocket::encrypted, ssl, [outcome]() mutable { outcome.complete(); });
        links << QObject::connect(ssl, &QSslSocket::sslErrors, ssl, [outcome](const QList<QSslError>& errors) mutable {
            QStringList texts;
            for (const QSslError& e : errors)
                if (!SecureSocketContextProvider::acceptBadCertificate(e.certificate()))
                    texts << e.errorString();
            outcome.failWith(
                TlsError(QStringLiteral("TLS certificate rejected: ") + texts.join(QStringLiteral("; ")), TlsError::Cause::certificate));
        });
    } else {
        links << QObject::connect(socket, &QAbstractSocket::connected, socket, [outcome]() mutable { outcome.complete(); });
    }
    links << QObject::connect(
        socket, &QAbstractSocket::errorOccurred, socket, [socket, tls, outcome, address, port](QAbstractSocket::SocketError error) mutable {
            const QString text = socket->errorString();
            if (tls && (isTlsFailure(error) || error == QAbstractSocket::RemoteHostClosedError))
                outcome.failWith(TlsError(QStringLiteral("TLS handshake failed: ") + text));
            else
                outcome.failWith(socketErrorOf(error, text, address, port));
        });
    links << QObject::connect(socket, &QAbstractSocket::disconnected, socket, [outcome, tls, address, port]() mutable {
        if (tls)
            outcome.failWith(TlsError(QStringLiteral("TLS handshake failed: connection terminated during handshake")));
        else
            outcome.failWith(SocketError(QStringLiteral("connection closed while connecting"), std::nullopt, address, port));
    });

    std::exception_ptr failure;
    try {
        co_await withTimeout(outcome.future(), limit);
    } catch (const TimeoutError&) {
        failure = std::make_exception_ptr(TimeoutError(timeoutText));
    } catch (...) {
        failure = std::current_exception();
    }
    for (const auto& link : links)
        QObject::disconnect(link);
    // Settles the wait that timed out, so nothing stays attached to it.
    outcome.complete();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

SocketConnector::SocketConnector(Resolve resolve, TlsConfiguration tls, ConnectOne connectOne)
    : m_resolve(std::move(resolve))
    , m_tls(std::move(tls))
    , m_connectOne(std::move(connectOne))
{
}

SocketConnector& SocketConnector::instance()
{
    static SocketConnector connector([](QString host) { return NameResolverService::instance().resolve(host); },
        [] { return SecureSocketContextProvider::instance().configuration(); });
    return connector;
}

QCoro::Task<QStringList> SocketConnector::resolveForUrl(QUrl url) const
{
    const QString host = url.host();
    if (host.isEmpty() || !m_resolve)
        co_return QStringList();
    co_return co_await m_resolve(host);
}

QCoro::Task<PooledSocket> SocketConnector::connectWithAddressRetry(QUrl url) const
{
    const QString host = url.host();
    QStringList addresses;
    try {
        addresses = co_await resolveForUrl(url);
    } catch (...) {
        addresses.clear();
    }
    if (addresses.isEmpty())
        addresses << host;

    const QString uri = url.toString();
    std::set<QString> retried;
    std::exception_ptr last;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const QString& address = addresses.at(i);
        const bool more = i + 1 < addresses.size();
        for (;;) {
            std::exception_ptr failure;
            try {
                PooledSocket socket = co_await connectOne(url, address);
                if (address != host)
                    TransportLog::write(QStringLiteral("[TetherClient] Established socket via %1 for %2").arg(address, host));
                co_return socket;
            } catch (...) {
                failure = std::current_exception();
            }
            int retryDelayMs = -1;
            try {
                std::rethrow_exception(failure);
            } catch (const SocketError& error) {
                const bool transient = isTransientSocketError(error);
                TetherNetworkException wrapped(uri, QStringLiteral("CONNECT"), error, transient);
                last = std::make_exception_ptr(wrapped);
                if (transient && !retried.count(address)) {
                    retried.insert(address);
                    const int j = QRandomGenerator::global()->bounded(400);
                    const QString code = error.osCode() ? QString::number(*error.osCode()) : QStringLiteral("null");
                    TransportLog::write(
                        QStringLiteral("[TetherClient] Transient socket error from %1 (errno=%2); retrying same IP after %3ms")
                            .arg(address, code)
                            .arg(j + 200));
                    retryDelayMs = j + 200;
                } else if (more) {
                    TransportLog::write(
                        QStringLiteral("[TetherClient] Connect retry via next IP after %1 failed: %2").arg(address, wrapped.message()));
                }
            } catch (...) {
                last = failure;
                if (isTlsOrConnectFailure(failure) && more)
                    TransportLog::write(QStringLiteral("[TetherClient] TLS/connect retry via next IP after %1 failed: %2")
                                            .arg(address, describeException(failure)));
            }
            if (retryDelayMs < 0)
                break;
            co_await delay(Duration(retryDelayMs));
        }
    }
    if (last)
        std::rethrow_exception(last);
    throw AppError(QStringLiteral("connect"), QStringLiteral("Connection establishment failed without a specific error"));
}

QCoro::Task<PooledSocket> SocketConnector::connectOne(QUrl url, QString address) const
{
    if (m_connectOne)
        co_return co_await m_connectOne(url, address);
    co_return co_await openSocket(url, address);
}

QCoro::Task<PooledSocket> SocketConnector::openSocket(QUrl url, QString address) const
{
    const bool https = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const int port = url.port(https ? 443 : 80);
    PooledSocket socket;
    QSslSocket* ssl = nullptr;
    if (https) {
        ssl = new QSslSocket();
        ssl->setSslConfiguration(m_tls ? m_tls() : QSslConfiguration::defaultConfiguration());
        ssl->setPeerVerifyMode(QSslSocket::VerifyPeer);
        // Connect to the address, but present and verify the name from the URL.
        ssl->setPeerVerifyName(url.host());
        socket = adoptSocket(ssl);
    } else {
        socket = adoptSocket(new QTcpSocket());
    }
    socket->connectToHost(address, static_cast<quint16>(port));
    co_await waitForSocket(
        socket.get(), false, connectTimeout, QStringLiteral("Connect to %1:%2 timed out after 15s").arg(address).arg(port), address, port);
    // Requests and handshake records go out at once, not held back for an ACK (Nagle).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (ssl) {
        ssl->startClientEncryption();
        co_await waitForSocket(socket.get(), true, handshakeTimeout,
            QStringLiteral("TLS handshake with %1:%2 timed out after 15s").arg(address).arg(port), address, port);
    }
    co_return socket;
}

bool SocketConnector::isTransientSocketError(const SocketError& error)
{
    if (error.osCode() && transientCodes().count(*error.osCode()))
        return true;
    static const QStringList texts { QStringLiteral("operation not permitted"), QStringLiteral("network is unreachable"),
        QStringLiteral("can't assign requested address"), QStringLiteral("cannot assign requested address"),
        QStringLiteral("host is unreachable"), QStringLiteral("network is down") };
    const QString lower = error.message().toLower();
    for (const QString& text : texts)
        if (lower.contains(text))
            return true;
    return false;
}

bool SocketConnector::isTlsOrConnectFailure(const std::exception_ptr& error)
{
    return networkFailureOf(error) != NetworkFailure::none;
}
