#include "app/transport/pooled_connection.h"

#include "app/transport/connection_pool.h"
#include "app/transport/socket_reader.h"
#include "app/transport/transport_log.h"

PooledConnection::PooledConnection(
    ConnectionPool* pool, std::shared_ptr<ConnectionPoolHost> host, QString key, PooledSocket socket, std::shared_ptr<SocketReader> reader)
    : m_pool(pool)
    , m_host(std::move(host))
    , m_key(std::move(key))
    , m_socket(std::move(socket))
    , m_reader(std::move(reader))
{
}

PooledConnection::~PooledConnection()
{
    // A lease dropped without being returned must still give its slot back.
    evictAfterError();
}

void PooledConnection::release(bool reusable)
{
    if (m_released)
        return;
    m_released = true;
    m_orphanTimer.cancel();
    if (!m_host)
        return;
    // Left-over bytes belong to no request: such a connection is closed, not parked.
    if (reusable && !m_reader->isClosed() && m_reader->buffer().isEmpty()) {
        m_pool->park(m_host, m_key, m_socket, m_reader);
    } else {
        m_reader->detach();
        m_socket->disconnectFromHost();
        m_host->count -= 1;
    }
    m_pool->serveWaiters(m_host, m_key);
}

void PooledConnection::evictAfterError()
{
    if (m_released)
        return;
    m_released = true;
    m_orphanTimer.cancel();
    if (!m_host)
        return;
    try {
        ConnectionPool::destroy(m_socket, m_reader);
    } catch (const std::exception& e) {
        TransportLog::write(
            QStringLiteral("[ConnectionPool] evict socket.destroy failed for %1: %2").arg(m_key, QString::fromUtf8(e.what())));
    }
    m_host->count -= 1;
    m_pool->serveWaiters(m_host, m_key);
}
