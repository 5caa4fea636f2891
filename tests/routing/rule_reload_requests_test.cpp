#include "app/routing/rules/routing_reload_requests.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

TEST(RoutingReloadRequests, RequestsDuringAReloadCostOneMoreReloadInAll)
{
    std::deque<Completer<bool>> reloads;
    int started = 0;
    RoutingReloadRequests requests([&] {
        ++started;
        Completer<bool> c;
        reloads.push_back(c);
        return c.future();
    });
    const Future<bool> first = requests.request();
    EXPECT_EQ(started, 1);
    const Future<bool> a = requests.request();
    const Future<bool> b = requests.request();
    const Future<bool> c = requests.request();
    EXPECT_EQ(started, 1);
    reloads.front().complete(false);
    reloads.pop_front();
    EXPECT_EQ(started, 2) << "three requests during the reload fold into one more";
    EXPECT_FALSE(first.isReady());
    reloads.front().complete(true);
    reloads.pop_front();
    ASSERT_TRUE(a.isReady() && b.isReady() && c.isReady());
    EXPECT_TRUE(first.result());
    EXPECT_FALSE(requests.running());

    const Future<bool> later = requests.request();
    EXPECT_EQ(started, 3) << "the next request starts a new loop";
    reloads.front().failWith(std::runtime_error("core gone"));
    ASSERT_TRUE(later.isReady());
    EXPECT_FALSE(later.result());
    EXPECT_EQ(
        outcomeName(RoutingRulesApplyOutcome::deferredUntilReconnect), QStringLiteral("RoutingRulesApplyOutcome.deferredUntilReconnect"));
}

} // namespace
