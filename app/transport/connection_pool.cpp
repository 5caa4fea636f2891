#include "app/transport/connection_pool.h"

#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/transport/pooled_connection.h"
#include "app/transport/socket_reader.h"
#include "app/transport/transport_log.h"
#include "app/transport/transport_state_error.h"

namespace {
const QString kCheckoutExpired = QStringLiteral("Connection checkout deadline expired");
}

ConnectionPool::~ConnectionPool()
{
    closeAll();
}

void ConnectionPool::closeAll()
{
    for (auto& [key, host] : m_hosts) {
        for (auto& entry : host->idle)
            destroy(entry.socket, entry.reader);
        host->count -= int(host->idle.size());
        host->idle.clear();
        for (auto& waiter : host->waiters)
            waiter.lease.failWith(TransportStateError(QStringLiteral("Connection checkout was cancelled or closed")));
        host->waiters.clear();
    }
}

std::shared_ptr<ConnectionPoolHost> ConnectionPool::hostFor(const QString& key)
{
    auto& slot = m_hosts[key];
    if (!slot)
        slot = std::make_shared<ConnectionPoolHost>();
    return slot;
}

void ConnectionPool::destroy(const PooledSocket& socket, const std::shared_ptr<SocketReader>& reader)
{
    if (reader)
        reader->detach();
    if (socket)
        socket->abort();
}

QCoro::Task<ConnectionLease> ConnectionPool::checkout(QString key, ConnectFunction connect, Duration budget)
{
    if (budget <= Duration(0))
        throw TimeoutError(kCheckoutExpired);
    auto token = std::make_shared<ConnectionCheckoutToken>();
    Future<ConnectionLease> acquisition = toFuture(acquire(key, std::move(connect), token));
    try {
        ConnectionLease lease = co_await withTimeout(acquisition, budget);
        token->cancel = nullptr;
        co_return lease;
    } catch (...) {
        if (acquisition.isReady()) {
            token->cancel = nullptr;
            throw;
        }
    }
    // The budget ran out while queued or connecting; what is still opening is dropped on arrival.
    token->cancelled = true;
    if (auto cancel = std::exchange(token->cancel, nullptr))
        cancel();
    throw TimeoutError(kCheckoutExpired);
}

QCoro::Task<ConnectionLease> ConnectionPool::acquire(QString key, ConnectFunction connect, std::shared_ptr<ConnectionCheckoutToken> token)
{
    auto host = hostFor(key);
    const qint64 now = Clock::instance().wallNowMs();
    while (!host->idle.empty()) {
        const ConnectionPoolIdle& first = host->idle.front();
        const bool fresh = now - first.idleSinceMs <= idleTimeout.count();
        if (fresh && !first.reader->isClosed() && first.reader->buffer().isEmpty())
            break;
        ConnectionPoolIdle stale = std::move(host->idle.front());
        host->idle.pop_front();
        destroy(stale.socket, stale.reader);
        host->count -= 1;
    }
    if (!host->idle.empty()) {
        ConnectionPoolIdle entry = std::move(host->idle.front());
        host->idle.pop_front();
        co_return newLease(host, key, std::move(entry.socket), std::move(entry.reader));
    }
    if (host->count < maxPerHost)
        co_return co_await openNew(host, key, std::move(connect), std::move(token));

    ConnectionPoolWaiter waiter;
    waiter.id = m_nextId++;
    waiter.connect = std::move(connect);
    waiter.token = token;
    Completer<ConnectionLease> completion = waiter.lease;
    const quint64 id = waiter.id;
    host->waiters.push_back(std::move(waiter));
    token->cancel = [host, id, completion]() mutable {
        for (auto it = host->waiters.begin(); it != host->waiters.end(); ++it) {
            if (it->id == id) {
                host->waiters.erase(it);
                break;
            }
        }
        completion.failWith(TimeoutError(kCheckoutExpired));
    };
    co_return co_await completion.future();
}

QCoro::Task<ConnectionLease> ConnectionPool::openNew(
    std::shared_ptr<ConnectionPoolHost> host, QString key, ConnectFunction connect, std::shared_ptr<ConnectionCheckoutToken> token)
{
    host->count += 1;
    PooledSocket socket;
    std::exception_ptr failure;
    try {
        socket = co_await connect();
        if (token->cancelled) {
            socket->abort();
            socket.reset();
            throw TransportStateError(QStringLiteral("Connection checkout was cancelled or closed"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        host->count -= 1;
        serveWaiters(host, key);
        std::rethrow_exception(failure);
    }
    auto reader = std::make_shared<SocketReader>(socket.get());
    co_return newLease(host, key, std::move(socket), std::move(reader));
}

ConnectionLease ConnectionPool::newLease(
    const std::shared_ptr<ConnectionPoolHost>& host, const QString& key, PooledSocket socket, std::shared_ptr<SocketReader> reader)
{
    reader->clearIdleCallback();
    auto lease = std::make_shared<PooledConnection>(this, host, key, std::move(socket), std::move(reader));
    std::weak_ptr<PooledConnection> weak = lease;
    lease->m_orphanTimer = Clock::instance().singleShot(leaseTimeout, [weak, key] {
        auto held = weak.lock();
        if (!held || held->isReleased())
            return;
        TransportLog::write(
            QStringLiteral("[ConnectionPool] orphaned lease auto-evicted for %1 (consumer never called release/evictAfterError within 60s)")
                .arg(key));
        held->evictAfterError();
    });
    return lease;
}

void ConnectionPool::park(
    const std::shared_ptr<ConnectionPoolHost>& host, const QString& key, PooledSocket socket, std::shared_ptr<SocketReader> reader)
{
    const quint64 id = m_nextId++;
    std::weak_ptr<ConnectionPoolHost> weakHost = host;
    reader->setIdleCallback([this, weakHost, key, id] {
        auto held = weakHost.lock();
        if (!held)
            return;
        for (auto it = held->idle.begin(); it != held->idle.end(); ++it) {
            if (it->id != id)
                continue;
            ConnectionPoolIdle gone = std::move(*it);
            held->idle.erase(it);
            destroy(gone.socket, gone.reader);
            held->count -= 1;
            serveWaiters(held, key);
            return;
        }
    });
    host->idle.push_back(ConnectionPoolIdle { id, std::move(socket), std::move(reader), Clock::instance().wallNowMs() });
}

void ConnectionPool::serveWaiters(const std::shared_ptr<ConnectionPoolHost>& host, const QString& key)
{
    while (!host->waiters.empty()) {
        if (!host->idle.empty()) {
            ConnectionPoolIdle entry = std::move(host->idle.front());
            host->idle.pop_front();
            ConnectionPoolWaiter waiter = std::move(host->waiters.front());
            host->waiters.pop_front();
            ConnectionLease lease = newLease(host, key, std::move(entry.socket), std::move(entry.reader));
            if (!waiter.lease.complete(lease))
                lease->evictAfterError();
            continue;
        }
        if (host->count >= maxPerHost)
            return;
        ConnectionPoolWaiter waiter = std::move(host->waiters.front());
        host->waiters.pop_front();
        Future<ConnectionLease> opening = toFuture(openNew(host, key, waiter.connect, waiter.token));
        opening.onReady([opening, waiter]() mutable {
            if (opening.hasError()) {
                waiter.lease.fail(opening.error());
                return;
            }
            ConnectionLease lease = opening.result();
            if (waiter.lease.isCompleted() || waiter.token->cancelled)
                lease->evictAfterError();
            else
                waiter.lease.complete(lease);
        });
    }
}

int ConnectionPool::openCount(const QString& key) const
{
    auto it = m_hosts.find(key);
    return it == m_hosts.end() ? 0 : it->second->count;
}

int ConnectionPool::idleCount(const QString& key) const
{
    auto it = m_hosts.find(key);
    return it == m_hosts.end() ? 0 : static_cast<int>(it->second->idle.size());
}

int ConnectionPool::waiterCount(const QString& key) const
{
    auto it = m_hosts.find(key);
    return it == m_hosts.end() ? 0 : static_cast<int>(it->second->waiters.size());
}
