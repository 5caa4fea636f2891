#include "app/runtime/timeout.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

using TimeoutTest = VirtualTimeTest;

namespace {

QCoro::Task<int> slowAnswer(Duration after, int value)
{
    co_await delay(after);
    co_return value;
}

} // namespace

TEST_F(TimeoutTest, TimesOutButTheOperationIsRetainedAndStillCompletes)
{
    Future<int> op = toFuture(slowAnswer(30s, 5));
    Future<int> limited = withTimeout(op, 10s);

    advance(10s);
    ASSERT_TRUE(limited.isReady());
    EXPECT_THROW(limited.result(), TimeoutError);
    EXPECT_FALSE(op.isReady());

    advance(20s);
    ASSERT_TRUE(op.isReady());
    EXPECT_EQ(op.result(), 5);
    EXPECT_THROW(limited.result(), TimeoutError); // the time-out stays what it was
}

TEST_F(TimeoutTest, FastOperationWinsAndCancelsTheTimer)
{
    Future<int> limited = withTimeout(slowAnswer(2s, 9), 10s);
    advance(2s);
    ASSERT_TRUE(limited.isReady());
    EXPECT_EQ(limited.result(), 9);
    EXPECT_EQ(clock().pendingTimers(), 0);
}

TEST_F(TimeoutTest, ErrorOfTheOperationPassesThrough)
{
    Completer<int> op;
    Future<int> limited = withTimeout(op.future(), 10s);
    op.failWith(AppError(QStringLiteral("net"), QStringLiteral("refused")));
    ASSERT_TRUE(limited.isReady());
    try {
        limited.result();
        FAIL() << "expected an error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("net"));
    }
}

// An operation whose Completer goes away unsettled (a dropped request) must be freed with it,
// waiters and all, once the time-out has answered.
TEST_F(TimeoutTest, AnAbandonedOperationIsFreedAfterItsTimeOut)
{
    auto waiterCapture = std::make_shared<int>(0);
    std::weak_ptr<int> watched = waiterCapture;
    {
        Completer<int> op;
        op.future().onReady([waiterCapture] {});
        waiterCapture.reset();
        Future<int> limited = withTimeout(op.future(), 10s);
        advance(10s);
        ASSERT_TRUE(limited.isReady());
        EXPECT_THROW(limited.result(), TimeoutError);
    }
    EXPECT_TRUE(watched.expired());
}

TEST_F(TimeoutTest, AnAbandonedOperationIsFreedWhileItsTimeOutStillRuns)
{
    auto waiterCapture = std::make_shared<int>(0);
    std::weak_ptr<int> watched = waiterCapture;
    Future<int> limited;
    {
        Completer<int> op;
        op.future().onReady([waiterCapture] {});
        waiterCapture.reset();
        limited = withTimeout(op.future(), 10s);
    }
    EXPECT_TRUE(watched.expired());
    advance(10s);
    ASSERT_TRUE(limited.isReady());
    EXPECT_THROW(limited.result(), TimeoutError);
}

TEST_F(TimeoutTest, AnOperationThatNeverEndsIsFreedWithItsCompleter)
{
    // Whatever waits on the operation goes when the last holder of its completer does; the
    // time-out's own wait must not keep the operation alive past that.
    const auto waiter = std::make_shared<int>(0);
    {
        Completer<void> op;
        op.future().onReady([waiter] {});
        const Future<void> limited = withTimeout(op.future(), 10s);
        advance(10s);
        ASSERT_TRUE(limited.hasError());
    }
    EXPECT_EQ(waiter.use_count(), 1);
}
