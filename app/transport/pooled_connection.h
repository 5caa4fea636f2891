#pragma once

#include "app/runtime/clock.h"
#include "app/transport/pooled_socket.h"

#include <QString>

#include <memory>

class ConnectionPool;
class SocketReader;
struct ConnectionPoolHost;

// A lease on one pooled connection. Give it back with release() or evictAfterError();
// a lease held past the pool's lease time-out is evicted by the pool. Both calls are
// idempotent. The pool must outlive its leases.
class PooledConnection {
public:
    PooledConnection(ConnectionPool* pool, std::shared_ptr<ConnectionPoolHost> host, QString key, PooledSocket socket,
        std::shared_ptr<SocketReader> reader);
    ~PooledConnection();
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;

    const QString& key() const { return m_key; }
    QAbstractSocket* socket() const { return m_socket.get(); }
    const std::shared_ptr<SocketReader>& reader() const { return m_reader; }
    bool isReleased() const { return m_released; }

    // Parks the connection for reuse when reusable and still clean, else closes it.
    void release(bool reusable);
    // Destroys the socket and frees its slot.
    void evictAfterError();

private:
    friend class ConnectionPool;

    ConnectionPool* m_pool;
    std::shared_ptr<ConnectionPoolHost> m_host;
    QString m_key;
    PooledSocket m_socket;
    std::shared_ptr<SocketReader> m_reader;
    bool m_released = false;
    TimerHandle m_orphanTimer;
};
