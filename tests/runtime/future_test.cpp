#include "app/runtime/future.h"
#include "app/runtime/spawn.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

QCoro::Task<int> plusOne(Future<int> f)
{
    co_return (co_await f) + 1;
}

QCoro::Task<QString> errorText(Future<int> f)
{
    try {
        co_await f;
        co_return QStringLiteral("no error");
    } catch (const std::runtime_error& e) {
        co_return QString::fromUtf8(e.what());
    }
}

} // namespace

TEST(Future, ThreeAwaitersShareOneValueAndItIsKept)
{
    Completer<int> completer;
    auto a = toFuture(plusOne(completer.future()));
    auto b = toFuture(plusOne(completer.future()));
    auto c = toFuture(plusOne(completer.future()));
    EXPECT_FALSE(a.isReady());

    EXPECT_TRUE(completer.complete(41));
    ASSERT_TRUE(a.isReady() && b.isReady() && c.isReady());
    EXPECT_EQ(a.result(), 42);
    EXPECT_EQ(b.result(), 42);
    EXPECT_EQ(c.result(), 42);

    // A late awaiter sees the kept value without suspending.
    auto late = toFuture(plusOne(completer.future()));
    ASSERT_TRUE(late.isReady());
    EXPECT_EQ(late.result(), 42);
}

TEST(Future, ErrorReachesEveryAwaiter)
{
    Completer<int> completer;
    auto a = toFuture(errorText(completer.future()));
    auto b = toFuture(errorText(completer.future()));
    completer.failWith(std::runtime_error("boom"));
    EXPECT_EQ(a.result(), QStringLiteral("boom"));
    EXPECT_EQ(b.result(), QStringLiteral("boom"));
}

TEST(Future, SecondCompletionIsIgnored)
{
    Completer<int> completer;
    EXPECT_TRUE(completer.complete(1));
    EXPECT_FALSE(completer.complete(2));
    EXPECT_FALSE(completer.failWith(std::runtime_error("late")));
    EXPECT_EQ(completer.future().result(), 1);
}

TEST(Future, WaitersResumeInTheOrderTheyStartedWaiting)
{
    Completer<void> completer;
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        completer.future().onReady([&order, i] { order.push_back(i); });
    completer.complete();
    EXPECT_EQ(order, (std::vector<int> { 0, 1, 2 }));
}

TEST(Future, OnReadyWithDestroyedContextIsSkipped)
{
    Completer<void> completer;
    bool ran = false;
    auto* context = new QObject;
    completer.future().onReady(context, [&ran] { ran = true; });
    delete context;
    completer.complete();
    EXPECT_FALSE(ran);
}

TEST(Future, AThrowingCallbackDoesNotStrandTheWaitersAfterIt)
{
    Completer<int> completer;
    std::vector<int> seen;
    completer.future().onReady([] { throw std::runtime_error("callback bug"); });
    completer.future().onReady([&] { seen.push_back(completer.future().result()); });
    EXPECT_THROW(completer.complete(5), std::runtime_error);
    EXPECT_EQ(seen, (std::vector<int> { 5 }));
}
