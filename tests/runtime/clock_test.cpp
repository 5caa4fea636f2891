#include "app/runtime/spawn.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

using ClockTest = VirtualTimeTest;

TEST_F(ClockTest, TimersRunInDeadlineOrderThenSchedulingOrder)
{
    std::vector<QString> order;
    clock().singleShot(300ms, [&] { order.push_back(QStringLiteral("c300")); });
    clock().singleShot(100ms, [&] { order.push_back(QStringLiteral("a100")); });
    clock().singleShot(100ms, [&] { order.push_back(QStringLiteral("b100")); });
    clock().singleShot(200ms, [&] {
        order.push_back(QStringLiteral("x200"));
        // Scheduled while advancing and due inside the window: runs in this advance.
        clock().singleShot(50ms, [&] { order.push_back(QStringLiteral("y250")); });
    });

    advance(299ms);
    EXPECT_EQ(
        order, (std::vector<QString> { QStringLiteral("a100"), QStringLiteral("b100"), QStringLiteral("x200"), QStringLiteral("y250") }));
    EXPECT_EQ(clock().monotonicNow(), 299ms);
    advance(1ms);
    EXPECT_EQ(order.back(), QStringLiteral("c300"));
}

TEST_F(ClockTest, CancelledTimerNeverRuns)
{
    bool ran = false;
    TimerHandle handle = clock().singleShot(10ms, [&] { ran = true; });
    EXPECT_TRUE(handle.isActive());
    handle.cancel();
    EXPECT_FALSE(handle.isActive());
    advance(1s);
    EXPECT_FALSE(ran);
    EXPECT_EQ(clock().pendingTimers(), 0);
}

TEST_F(ClockTest, PeriodicTimerRepeatsAndCanCancelItself)
{
    int ticks = 0;
    TimerHandle handle;
    handle = clock().periodic(1000ms, [&] {
        if (++ticks == 3)
            handle.cancel();
    });
    advance(10s);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(handle.isActive());
}

TEST_F(ClockTest, WallTimeFollowsVirtualTime)
{
    const QDateTime start = clock().wallNow();
    advance(90s);
    EXPECT_EQ(start.msecsTo(clock().wallNow()), 90000);
    EXPECT_EQ(Clock::instance().wallNowMs(), clock().wallNowMs());
}

namespace {

QCoro::Task<int> waitThenAnswer(std::vector<int>* log)
{
    co_await delay(300s);
    log->push_back(1);
    co_return 7;
}

} // namespace

TEST_F(ClockTest, DelayInsideACoroutineUsesTheProcessClock)
{
    std::vector<int> log;
    auto result = toFuture(waitThenAnswer(&log));
    advance(299s);
    EXPECT_FALSE(result.isReady());
    advance(1s);
    ASSERT_TRUE(result.isReady());
    EXPECT_EQ(result.result(), 7);
}

TEST(SystemClockTimers, ATimerOfADestroyedContextGoesWithItAndNeverRuns)
{
    SystemClock clock;
    bool ran = false;
    auto* context = new QObject;
    TimerHandle handle = clock.singleShot(0ms, context, [&] { ran = true; });
    EXPECT_TRUE(handle.isActive());
    EXPECT_EQ(context->findChildren<QObject*>().size(), 1); // the timer lives under its context
    delete context;
    EXPECT_FALSE(handle.isActive());
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    handle.cancel(); // harmless after the context went
}

TEST(SystemClockTimers, ACancelledTimerIsGoneAtOnceWithoutAnEventLoopTurn)
{
    SystemClock clock;
    QObject context;
    TimerHandle handle = clock.singleShot(60000ms, &context, [] {});
    ASSERT_EQ(context.findChildren<QObject*>().size(), 1);
    handle.cancel();
    EXPECT_FALSE(handle.isActive());
    EXPECT_EQ(context.findChildren<QObject*>().size(), 0);
}

TEST(SystemClockTimers, APeriodicTimerCancellingItselfStopsAndIsDeletedAfterItsCall)
{
    SystemClock clock;
    QObject context;
    int runs = 0;
    TimerHandle handle;
    handle = clock.periodic(0ms, &context, [&] {
        ++runs;
        handle.cancel();
        // Still there while its own signal runs.
        EXPECT_EQ(context.findChildren<QObject*>().size(), 1);
    });
    for (int i = 0; i < 1000 && runs == 0; ++i)
        QCoreApplication::processEvents();
    ASSERT_EQ(runs, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(context.findChildren<QObject*>().size(), 0);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
}
