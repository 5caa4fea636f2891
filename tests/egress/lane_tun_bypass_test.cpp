// The lanes of a TUN session: a split only while the public lane's server can be kept out of
// the tunnel, and every swap that brings in a new server puts it into the bypass first.

#include "tests/egress/lane_controller_fixture.h"
#include "tests/support/case_names.h"

namespace {

using namespace lane_fixture;

const SplitPool kPublicAddresses { { "10.0.0.1", "203.0.113.2", "10.0.0.3", "203.0.113.4" } };

struct PlanningCase {
    std::string name;
    SplitPool pool;
    bool splits;
};
void PrintTo(const PlanningCase& c, std::ostream* os)
{
    *os << c.name;
}

class TunSplitPlanningTest : public LaneControllerTest, public ::testing::WithParamInterface<PlanningCase> {
protected:
    TunSplitPlanningTest()
        : LaneControllerTest(GetParam().pool)
    {
    }
};

TEST_P(TunSplitPlanningTest, ATunSessionSplitsOnlyWhenThePublicServerCanBypassTheTunnel)
{
    const PlanningCase& c = GetParam();
    const LaneConnectPlan plan = lanes->planConnect(laneNode(), TunnelMode::tun);
    EXPECT_EQ(plan.decision.plan.has_value(), c.splits) << recorded.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(plan.decision.reason, c.splits ? QStringLiteral("split_on") : QStringLiteral("disabled_tun_bypass"));
    EXPECT_EQ(plan.decision.dedicatedNode.has_value(), c.splits);
    EXPECT_EQ(recorded.contains(QStringLiteral("disabled_tun_bypass")), !c.splits);
    if (c.splits)
        EXPECT_EQ(plan.decision.plan->node.server(), QString::fromLatin1(c.pool.members[1]));
    // Outside TUN mode the same pool splits.
    recorded.clear();
    EXPECT_TRUE(lanes->planConnect(laneNode(), TunnelMode::systemProxy).decision.plan) << recorded.join(QLatin1Char(',')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(PublicServers, TunSplitPlanningTest,
    ::testing::Values(PlanningCase { "private_range", SplitPool {}, true }, PlanningCase { "public_address", kPublicAddresses, true },
        PlanningCase { "host_name", SplitPool { { "10.0.0.1", "pub.example", "10.0.0.3", "pub2.example" } }, false },
        PlanningCase { "fake_ip_range", SplitPool { { "10.0.0.1", "198.18.0.2", "10.0.0.3", "198.18.0.4" } }, false }),
    nameFromParam);

class TunLaneTest : public LaneControllerTest {
protected:
    explicit TunLaneTest(const SplitPool& split = kPublicAddresses)
        : LaneControllerTest(split)
    {
    }
};

TEST_F(TunLaneTest, AMonitorSwapPutsTheNewServerIntoTheBypassBeforeTheSwap)
{
    connectSplit(TunnelMode::tun);
    blackholePublicLane();
    EXPECT_EQ(core.events, (QStringList { QStringLiteral("reconcile lane_swap 203.0.113.4"), QStringLiteral("swap 203.0.113.4") }))
        << recorded.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(recorded.contains(QStringLiteral("lane_swap_ok")));
    EXPECT_EQ(lanes->splitState().plan()->node.server(), QStringLiteral("203.0.113.4"));
    EXPECT_TRUE(core.tunBypass->contains(QStringLiteral("203.0.113.4")));
    // Swapped in, the server is one of the session's node addresses; the lanes hold it no more.
    EXPECT_TRUE(lanes->laneBypassAddresses().isEmpty());
    EXPECT_TRUE(core.pending.isEmpty());
}

struct TunRefusalCase {
    std::string name;
    SplitPool pool;
    bool updateRefused;
    QString pending;
    bool excluded;
};
void PrintTo(const TunRefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class TunLaneRefusalTest : public TunLaneTest, public ::testing::WithParamInterface<TunRefusalCase> {
protected:
    TunLaneRefusalTest()
        : TunLaneTest(GetParam().pool)
    {
    }
};

TEST_P(TunLaneRefusalTest, AServerThatCannotJoinTheBypassIsNeverSwappedIn)
{
    const TunRefusalCase& c = GetParam();
    connectSplit(TunnelMode::tun);
    core.bypassUpdateRefused = c.updateRefused;
    blackholePublicLane();
    EXPECT_TRUE(core.swapRequests.isEmpty()) << core.events.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(core.pending, QStringList { c.pending });
    EXPECT_EQ(lanes->splitState().plan()->node.server(), QStringLiteral("203.0.113.2"));
    EXPECT_EQ(lanes->failbackExcluded().contains(c.pending.section(QLatin1Char(' '), 0, 0) + QStringLiteral("|443")), c.excluded);
    EXPECT_FALSE(recorded.contains(QStringLiteral("lane_swap_ok")));
    EXPECT_TRUE(lanes->monitorRunning());
    EXPECT_FALSE(core.lockHeld);
}

INSTANTIATE_TEST_SUITE_P(Servers, TunLaneRefusalTest,
    ::testing::Values(TunRefusalCase { "host_name", SplitPool { { "10.0.0.1", "203.0.113.2", "10.0.0.3", "pub2.example" } }, false,
                          QStringLiteral("pub2.example unsupported_literal"), true },
        TunRefusalCase { "bypass_update_refused", kPublicAddresses, true, QStringLiteral("203.0.113.4 prepare_failed"), false }),
    nameFromParam);

TEST_F(TunLaneTest, ANodeSwitchPutsBothLaneServersIntoTheBypassBeforeItSwaps)
{
    connectSplit(TunnelMode::tun);
    const std::optional<NodeSwitchResult> result = switchTo(otherNode());
    ASSERT_TRUE(result) << recorded.join(QLatin1Char(',')).toStdString();
    // The dedicated member lies in the private-range bypass; the public one must join.
    EXPECT_EQ(
        core.events, (QStringList { QStringLiteral("reconcile lane_swap 203.0.113.2"), QStringLiteral("swap 10.0.0.1 203.0.113.2") }));
    EXPECT_TRUE(lanes->laneBypassAddresses().isEmpty());
    EXPECT_EQ(core.pendingClears, 1);
    // In TUN mode the session's node is the one it dials.
    ASSERT_EQ(core.adopted.size(), 1);
    EXPECT_EQ(core.adopted.first().first.server(), QStringLiteral("10.0.0.1"));
}

TEST_F(TunLaneTest, ANodeSwitchWhoseServersCannotJoinTheBypassRestartsAndKeepsThemPending)
{
    connectSplit(TunnelMode::tun);
    core.bypassUpdateRefused = true;
    EXPECT_FALSE(switchTo(otherNode()));
    EXPECT_EQ(recorded.last(), QStringLiteral("lane_node_switch_fallback_restart"));
    EXPECT_TRUE(core.swapRequests.isEmpty());
    EXPECT_EQ(lanes->laneBypassAddresses(), (QStringList { QStringLiteral("203.0.113.2"), QStringLiteral("10.0.0.1") }));
    // The session ends: nothing is kept for the next one.
    lanes->resetSession();
    EXPECT_TRUE(lanes->laneBypassAddresses().isEmpty());
}

} // namespace
