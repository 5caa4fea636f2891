#include "app/presenters/display_latency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

ServerNode nodeWithLatency(std::optional<qint64> latency)
{
    ServerNode node(QStringLiteral("127.0.0.1"), QStringLiteral("n"), 443, QStringLiteral("vless"), Json::object());
    node.probe().latencyMs = latency;
    return node;
}

TEST(DisplayLatencyTest, AppliesTheTenantMultiplier)
{
    struct Case {
        const char* name;
        std::optional<qint64> latency;
        double multiplier;
        std::optional<qint64> shown;
    };
    const std::vector<Case> cases {
        { "no latency", std::nullopt, 2.0, std::nullopt },
        { "failed probe unchanged", -1, 2.0, -1 },
        { "scaled and rounded", 101, 1.5, 152 },
        { "rounded down", 100, 0.333, 33 },
        { "at least 1", 1, 0.1, 1 },
        { "zero latency shows 1", 0, 1.0, 1 },
        { "multiplier 0 counts as 1", 80, 0.0, 80 },
        { "negative multiplier counts as 1", 80, -2.0, 80 },
        { "infinite multiplier counts as 1", 80, std::numeric_limits<double>::infinity(), 80 },
        { "NaN multiplier counts as 1", 80, std::nan(""), 80 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(displayLatencyOf(nodeWithLatency(c.latency), c.multiplier), c.shown);
    }
}

} // namespace
