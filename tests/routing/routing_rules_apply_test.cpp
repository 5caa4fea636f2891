#include "app/routing/rules/routing_rules_apply.h"
#include "tests/support/case_names.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    bool connected;
    // none: the reload fails; otherwise its answer.
    std::optional<bool> reload;
    const char* outcome;
    int reloads;
};

class RoutingRulesApplyTest : public ::testing::TestWithParam<Case> { };

TEST_P(RoutingRulesApplyTest, TheOutcomeFollowsTheTunnelAndTheCoresAnswer)
{
    const Case& c = GetParam();
    int reloads = 0;
    RoutingRulesApply apply([&] { return c.connected; },
        [&] {
            ++reloads;
            if (!c.reload)
                return Future<bool>::failed(std::make_exception_ptr(std::runtime_error("core gone")));
            return Future<bool>::ready(*c.reload);
        });
    const Future<RoutingRulesApplyOutcome> outcome = apply.applyLocalRoutingRules();
    ASSERT_TRUE(outcome.isReady());
    EXPECT_EQ(outcomeName(outcome.result()), QString::fromLatin1(c.outcome));
    EXPECT_EQ(reloads, c.reloads);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RoutingRulesApplyTest,
    ::testing::Values(Case { "NoTunnel", false, true, "RoutingRulesApplyOutcome.notConnected", 0 },
        Case { "Taken", true, true, "RoutingRulesApplyOutcome.applied", 1 },
        Case { "NotTaken", true, false, "RoutingRulesApplyOutcome.deferredUntilReconnect", 1 },
        Case { "Failed", true, std::nullopt, "RoutingRulesApplyOutcome.deferredUntilReconnect", 1 }),
    nameFromParam);

} // namespace
