#pragma once

#include "app/runtime/clock.h"
#include "app/transport/pooled_socket.h"

#include <qcoro/qcorotask.h>

#include <QSslConfiguration>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <functional>

class SocketError;

// Opens the socket behind a new pooled connection: resolves the URL's host with the
// application's resolver, tries the addresses in order (one same-address retry after a
// transient network error), and for https runs the TLS handshake against the application's
// roots with the URL's host as server name and verified name. Socket failures reach the
// caller as TetherNetworkException; TLS errors and time-outs unchanged. Main thread.
class SocketConnector {
public:
    static constexpr Duration connectTimeout = std::chrono::seconds(15);
    static constexpr Duration handshakeTimeout = std::chrono::seconds(15);

    using Resolve = std::function<QCoro::Task<QStringList>(QString host)>;
    using ConnectOne = std::function<QCoro::Task<PooledSocket>(QUrl url, QString address)>;
    using TlsConfiguration = std::function<QSslConfiguration()>;

    // An empty connectOne uses the real sockets.
    SocketConnector(Resolve resolve, TlsConfiguration tls, ConnectOne connectOne = {});

    // Resolver and TLS roots of the application.
    static SocketConnector& instance();

    QCoro::Task<QStringList> resolveForUrl(QUrl url) const;
    QCoro::Task<PooledSocket> connectWithAddressRetry(QUrl url) const;
    QCoro::Task<PooledSocket> connectOne(QUrl url, QString address) const;

    static bool isTransientSocketError(const SocketError& error);
    static bool isTlsOrConnectFailure(const std::exception_ptr& error);

private:
    QCoro::Task<PooledSocket> openSocket(QUrl url, QString address) const;

    Resolve m_resolve;
    TlsConfiguration m_tls;
    ConnectOne m_connectOne;
};
