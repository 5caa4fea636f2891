#include "app/runtime/spawn.h"
#include "app/runtime/timer_queue.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <limits>
#include <memory>
#include <thread>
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

// Single-shot timers without a context share one Qt timer (TimerQueue); these run on the
// real event loop with delays of a few milliseconds at most.

TEST(SystemClockTimers, SharedTimersRunInDeadlineOrderThenStartingOrderAndNeverInsideSingleShot)
{
    SystemClock clock;
    std::vector<QString> order;
    clock.singleShot(5ms, [&] { order.push_back(QStringLiteral("late")); });
    clock.singleShot(0ms, [&] { order.push_back(QStringLiteral("a")); });
    clock.singleShot(0ms, [&] { order.push_back(QStringLiteral("b")); });
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(waitUntilTrue([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<QString> { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("late") }));
}

TEST(SystemClockTimers, ASharedTimerNeverRunsBeforeItsTime)
{
    SystemClock clock;
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 ranAfterMs = -1;
    clock.singleShot(30ms, [&] { ranAfterMs = elapsed.elapsed(); });
    ASSERT_TRUE(waitUntilTrue([&] { return ranAfterMs >= 0; }));
    EXPECT_GE(ranAfterMs, 30);
}

TEST(SystemClockTimers, ACancelledSharedTimerIsGoneAtOnceWithItsFunction)
{
    SystemClock clock;
    TimerQueue* queue = TimerQueue::queueForThisThread();
    ASSERT_NE(queue, nullptr);
    const int before = queue->pendingCount();
    auto captured = std::make_shared<int>(0);
    TimerHandle handle = clock.singleShot(60000ms, [captured] { ++*captured; });
    EXPECT_EQ(queue->pendingCount(), before + 1);
    handle.cancel();
    EXPECT_FALSE(handle.isActive());
    EXPECT_EQ(queue->pendingCount(), before);
    EXPECT_EQ(captured.use_count(), 1);
}

TEST(SystemClockTimers, ASharedTimerBeyondTheClocksRangeWaitsInsteadOfRunningAtOnce)
{
    SystemClock clock;
    bool far = false;
    bool near = false;
    TimerHandle farHandle = clock.singleShot(Duration(std::numeric_limits<qint64>::max()), [&] { far = true; });
    clock.singleShot(0ms, [&] { near = true; });
    ASSERT_TRUE(waitUntilTrue([&] { return near; }));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(far);
    EXPECT_TRUE(farHandle.isActive());
    farHandle.cancel();
}

TEST(SystemClockTimers, CancellingTheEarliestSharedTimerLeavesTheLaterOnesRunning)
{
    SystemClock clock;
    bool early = false;
    bool late = false;
    TimerHandle first = clock.singleShot(0ms, [&] { early = true; });
    clock.singleShot(3ms, [&] { late = true; });
    first.cancel();
    ASSERT_TRUE(waitUntilTrue([&] { return late; }));
    EXPECT_FALSE(early);
}

// The loop's own turn is what a zero delay means: a timer that starts another from its call
// must not run that one in the same turn, or it would never hand the loop back.
TEST(SystemClockTimers, ASharedTimerStartedWhileTimersRunWaitsForALaterTurn)
{
    SystemClock clock;
    constexpr int chain = 100;
    int runs = 0;
    std::function<void()> again = [&] {
        if (++runs < chain)
            clock.singleShot(0ms, again);
    };
    clock.singleShot(0ms, again);
    for (int i = 0; i < 1000 && runs == 0; ++i)
        QCoreApplication::processEvents();
    ASSERT_GT(runs, 0);
    EXPECT_LT(runs, chain) << "the whole chain ran in one turn of the loop";
    ASSERT_TRUE(waitUntilTrue([&] { return runs == chain; }));
}

// A callback that spins an event loop of its own (a test waiting, a modal prompt) must not
// hold back the other timers that fall due meanwhile.
TEST(SystemClockTimers, ASharedTimerSpinningALoopDoesNotHoldBackTheOnesDueAfterIt)
{
    SystemClock clock;
    bool second = false;
    bool secondRanInside = false;
    clock.singleShot(0ms, [&] { secondRanInside = waitUntilTrue([&] { return second; }, 2000); });
    clock.singleShot(1ms, [&] { second = true; });
    ASSERT_TRUE(waitUntilTrue([&] { return second; }));
    EXPECT_TRUE(secondRanInside);
}

TEST(SystemClockTimers, ASharedTimerCancelledFromAnotherThreadNeverRuns)
{
    SystemClock clock;
    bool ran = false;
    bool later = false;
    TimerHandle handle = clock.singleShot(0ms, [&] { ran = true; });
    std::thread([&handle] { handle.cancel(); }).join();
    EXPECT_FALSE(handle.isActive());
    clock.singleShot(2ms, [&] { later = true; });
    ASSERT_TRUE(waitUntilTrue([&] { return later; }));
    EXPECT_FALSE(ran);
}
