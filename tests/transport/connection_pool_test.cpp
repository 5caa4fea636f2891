#include "app/transport/connection_pool.h"
#include "app/transport/pooled_connection.h"
#include "app/transport/socket_reader.h"
#include "tests/transport/scripted_http_server.h"
#include "tests/transport/transport_test_support.h"

namespace {

class ConnectionPoolTest : public VirtualTimeTest {
protected:
    ScriptedHttpServer server;
    std::unique_ptr<SocketConnector> connector = makeTestConnector();
    ConnectionPool pool;
    LogCapture log;
    const QString key = QStringLiteral("http://127.0.0.1:1");
    int connects = 0;

    ConnectFunction connect()
    {
        return [this] {
            ++connects;
            return connector->connectWithAddressRetry(QUrl(server.origin()));
        };
    }

    Future<ConnectionLease> checkout(Duration budget = std::chrono::seconds(10)) { return toFuture(pool.checkout(key, connect(), budget)); }

    ConnectionLease lease(Duration budget = std::chrono::seconds(10))
    {
        Future<ConnectionLease> f = checkout(budget);
        EXPECT_TRUE(waitUntilReady(f));
        return f.result();
    }
};

TEST_F(ConnectionPoolTest, FifthConcurrentCheckoutWaitsForTheFirstRelease)
{
    QList<Future<ConnectionLease>> leases;
    for (int i = 0; i < 5; ++i)
        leases.append(checkout());
    ASSERT_TRUE(waitFor([&] { return leases[0].isReady() && leases[1].isReady() && leases[2].isReady() && leases[3].isReady(); }));
    EXPECT_FALSE(leases[4].isReady());
    EXPECT_EQ(pool.openCount(key), 4);
    EXPECT_EQ(pool.waiterCount(key), 1);
    EXPECT_EQ(connects, 4);

    QAbstractSocket* first = leases[0].result()->socket();
    leases[0].result()->release(true);
    ASSERT_TRUE(leases[4].isReady());
    EXPECT_EQ(leases[4].result()->socket(), first);
    EXPECT_EQ(pool.openCount(key), 4);
    for (int i = 1; i < 5; ++i)
        leases[i].result()->release(false);
    EXPECT_EQ(pool.openCount(key), 0);
}

TEST_F(ConnectionPoolTest, QueuedCheckoutLeavesTheQueueWhenItsBudgetEnds)
{
    QList<ConnectionLease> held;
    for (int i = 0; i < 4; ++i)
        held.append(lease());
    Future<ConnectionLease> shortWait = checkout(std::chrono::seconds(1));
    Future<ConnectionLease> longWait = checkout(std::chrono::seconds(5));
    Future<ConnectionLease> lastWait = checkout(std::chrono::seconds(5));
    EXPECT_EQ(pool.waiterCount(key), 3);

    advance(std::chrono::seconds(1));
    ASSERT_TRUE(shortWait.isReady());
    try {
        shortWait.result();
        ADD_FAILURE() << "expected a time-out";
    } catch (const TimeoutError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Connection checkout deadline expired"));
    }
    EXPECT_EQ(pool.waiterCount(key), 2);

    held[0]->release(true);
    ASSERT_TRUE(longWait.isReady());
    EXPECT_FALSE(lastWait.isReady());
    EXPECT_EQ(longWait.result()->socket(), held[0]->socket());

    // Hand the last waiter a parked connection too, so nothing is left connecting at the end.
    held[1]->release(true);
    ASSERT_TRUE(lastWait.isReady());
    longWait.result()->release(false);
    lastWait.result()->release(false);
}

TEST_F(ConnectionPoolTest, NoBudgetFailsAtOnce)
{
    Future<ConnectionLease> f = checkout(Duration(0));
    ASSERT_TRUE(f.isReady());
    EXPECT_THROW(f.result(), TimeoutError);
    EXPECT_EQ(connects, 0);
}

TEST_F(ConnectionPoolTest, ConnectionIdleTooLongIsReplaced)
{
    ConnectionLease first = lease();
    QAbstractSocket* old = first->socket();
    first->release(true);
    EXPECT_EQ(pool.idleCount(key), 1);

    advance(std::chrono::seconds(30));
    ConnectionLease reused = lease();
    EXPECT_EQ(reused->socket(), old);
    reused->release(true);

    advance(std::chrono::seconds(31));
    ConnectionLease fresh = lease();
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(pool.openCount(key), 1) << "the stale slot is freed before the new one is counted";
    EXPECT_EQ(pool.idleCount(key), 0);
}

TEST_F(ConnectionPoolTest, ClosingAllClosesTheIdleConnectionsFreesTheirSlotsAndFailsTheWaiters)
{
    QList<ConnectionLease> held;
    for (int i = 0; i < 4; ++i)
        held.append(lease());
    Future<ConnectionLease> waiting = checkout();
    ASSERT_EQ(pool.waiterCount(key), 1);
    pool.closeAll();
    ASSERT_TRUE(waiting.isReady());
    EXPECT_TRUE(waiting.hasError());
    EXPECT_EQ(pool.waiterCount(key), 0);

    QAbstractSocket* parked = held[0]->socket();
    held[0]->release(true);
    ASSERT_EQ(pool.idleCount(key), 1);
    pool.closeAll();
    EXPECT_EQ(pool.idleCount(key), 0);
    EXPECT_EQ(pool.openCount(key), 3) << "the closed connection's slot is free";
    EXPECT_EQ(parked->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(held[1]->socket()->state(), QAbstractSocket::ConnectedState) << "a lease out keeps its socket";

    ConnectionLease next = lease();
    EXPECT_EQ(connects, 5);
}

TEST_F(ConnectionPoolTest, ForgottenLeaseIsEvictedAfterSixtySeconds)
{
    ConnectionLease held = lease();
    advance(std::chrono::seconds(59));
    EXPECT_FALSE(held->isReleased());
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(held->isReleased());
    EXPECT_EQ(pool.openCount(key), 0);
    EXPECT_EQ(log.count(QStringLiteral(
                  "[ConnectionPool] orphaned lease auto-evicted for %1 (consumer never called release/evictAfterError within 60s)")
                            .arg(key)),
        1);
}

TEST_F(ConnectionPoolTest, ReturningALeaseTwiceChangesNothing)
{
    ConnectionLease held = lease();
    held->release(true);
    held->release(true);
    held->evictAfterError();
    EXPECT_EQ(pool.openCount(key), 1);
    EXPECT_EQ(pool.idleCount(key), 1);

    ConnectionLease again = lease();
    again->evictAfterError();
    again->evictAfterError();
    again->release(true);
    EXPECT_EQ(pool.openCount(key), 0);
    EXPECT_EQ(pool.idleCount(key), 0);
}

TEST_F(ConnectionPoolTest, FailedConnectFreesItsSlot)
{
    Future<ConnectionLease> f = toFuture(pool.checkout(
        key,
        []() -> QCoro::Task<PooledSocket> {
            throw std::runtime_error("refused");
            co_return PooledSocket();
        },
        std::chrono::seconds(1)));
    ASSERT_TRUE(f.isReady());
    EXPECT_THROW(f.result(), std::runtime_error);
    EXPECT_EQ(pool.openCount(key), 0);
}

TEST_F(ConnectionPoolTest, ConnectionArrivingAfterTheCheckoutTimedOutIsDestroyed)
{
    Completer<void> release;
    QPointer<QAbstractSocket> arrived;
    Future<ConnectionLease> f = toFuture(pool.checkout(
        key,
        [this, release, &arrived]() -> QCoro::Task<PooledSocket> {
            co_await release.future();
            PooledSocket socket = co_await connector->connectWithAddressRetry(QUrl(server.origin()));
            arrived = socket.get();
            co_return socket;
        },
        std::chrono::seconds(1)));
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(f.isReady());
    EXPECT_THROW(f.result(), TimeoutError);
    EXPECT_EQ(pool.openCount(key), 1) << "still opening";

    release.complete();
    ASSERT_TRUE(waitFor([&] { return pool.openCount(key) == 0; }));
    ASSERT_TRUE(waitFor([&] { return arrived.isNull() || arrived->state() == QAbstractSocket::UnconnectedState; }));
}

} // namespace
