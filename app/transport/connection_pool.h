#pragma once

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/transport/pooled_socket.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>

class PooledConnection;
class SocketReader;

using ConnectionLease = std::shared_ptr<PooledConnection>;
using ConnectFunction = std::function<QCoro::Task<PooledSocket>()>;

struct ConnectionCheckoutToken {
    bool cancelled = false;
    std::function<void()> cancel;
};

struct ConnectionPoolIdle {
    quint64 id = 0;
    PooledSocket socket;
    std::shared_ptr<SocketReader> reader;
    qint64 idleSinceMs = 0;
};

struct ConnectionPoolWaiter {
    quint64 id = 0;
    Completer<ConnectionLease> lease;
    ConnectFunction connect;
    std::shared_ptr<ConnectionCheckoutToken> token;
};

// The per-origin state: idle connections oldest first, queued checkouts first come first
// served, and the count of connections open, leased, idle or being opened.
struct ConnectionPoolHost {
    std::deque<ConnectionPoolIdle> idle;
    std::deque<ConnectionPoolWaiter> waiters;
    int count = 0;
};

// Keeps the client's connections alive between requests, per origin ("scheme://host:port"),
// at most maxPerHost each. A connection that received bytes while parked is never handed
// out again. Main thread; state changes only between waits. Lives as long as the client.
class ConnectionPool {
public:
    static constexpr int maxPerHost = 4;
    static constexpr Duration idleTimeout = std::chrono::seconds(30);
    static constexpr Duration leaseTimeout = std::chrono::seconds(60);

    ConnectionPool() = default;
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A lease for the origin within the budget; fails with TimeoutError "Connection
    // checkout deadline expired" when the budget runs out, or with the connect error.
    QCoro::Task<ConnectionLease> checkout(QString key, ConnectFunction connect, Duration budget);

    // Closes the idle connections and fails the waiting checkouts; leases out keep their
    // sockets. For the end of the application, while Qt's network layer is still there.
    void closeAll();

    // For diagnostics and tests.
    int openCount(const QString& key) const;
    int idleCount(const QString& key) const;
    int waiterCount(const QString& key) const;

private:
    friend class PooledConnection;

    std::shared_ptr<ConnectionPoolHost> hostFor(const QString& key);
    QCoro::Task<ConnectionLease> acquire(QString key, ConnectFunction connect, std::shared_ptr<ConnectionCheckoutToken> token);
    QCoro::Task<ConnectionLease> openNew(
        std::shared_ptr<ConnectionPoolHost> host, QString key, ConnectFunction connect, std::shared_ptr<ConnectionCheckoutToken> token);
    ConnectionLease newLease(
        const std::shared_ptr<ConnectionPoolHost>& host, const QString& key, PooledSocket socket, std::shared_ptr<SocketReader> reader);
    void park(
        const std::shared_ptr<ConnectionPoolHost>& host, const QString& key, PooledSocket socket, std::shared_ptr<SocketReader> reader);
    void serveWaiters(const std::shared_ptr<ConnectionPoolHost>& host, const QString& key);
    static void destroy(const PooledSocket& socket, const std::shared_ptr<SocketReader>& reader);

    std::map<QString, std::shared_ptr<ConnectionPoolHost>> m_hosts;
    quint64 m_nextId = 1;
};
