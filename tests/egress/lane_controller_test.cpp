#include "app/egress/lane_swap_request.h"
#include "app/nodes/core_outbounds.h"
#include "tests/egress/lane_controller_fixture.h"
#include "tests/support/case_names.h"

namespace {

using namespace lane_fixture;

TEST_F(LaneControllerTest, TheMonitorReadsTelemetryEveryFiveSecondsAndStopsAfterThreeGaps)
{
    connectSplit();
    // No egress reports at all.
    advance(Duration(4999));
    EXPECT_EQ(core.telemetryReads, 0);
    advance(Duration(1));
    EXPECT_EQ(core.telemetryReads, 1);
    advance(Duration(5000));
    EXPECT_EQ(core.telemetryReads, 2);
    EXPECT_FALSE(recorded.contains(QStringLiteral("lane_monitor_unavailable")));
    advance(Duration(5000));
    EXPECT_EQ(core.telemetryReads, 3);
    EXPECT_TRUE(recorded.contains(QStringLiteral("lane_monitor_unavailable")));
    EXPECT_EQ(detailsOf.value(QStringLiteral("lane_monitor_unavailable")), (Json { { "reason", "telemetry_unavailable" } }));
    EXPECT_FALSE(lanes->monitorRunning());
    advance(Duration(30000));
    EXPECT_EQ(core.telemetryReads, 3);
}

TEST_F(LaneControllerTest, ATickGivesWayWhileTheConnectionLockIsHeld)
{
    connectSplit();
    quietTelemetry();
    core.lockHeld = true;
    advance(Duration(5000));
    EXPECT_EQ(core.telemetryReads, 0);
    EXPECT_TRUE(recorded.contains(QStringLiteral("lane_swap_deferred_busy")));
    core.lockHeld = false;
    advance(Duration(5000));
    EXPECT_EQ(core.telemetryReads, 1);
}

TEST_F(LaneControllerTest, ABlackholedPublicLaneMovesToTheNextPublicMemberInPlace)
{
    connectSplit();
    blackholePublicLane();
    ASSERT_EQ(core.swapRequests.size(), 1) << recorded.join(QLatin1Char(',')).toStdString();
    const Json request = parseJsonOrThrow(core.swapRequests.first().toStdString());
    ASSERT_EQ(request["outbounds"].size(), 1u);
    EXPECT_EQ(request["outbounds"][0]["t"], "p2");
    EXPECT_EQ(request["outbounds"][0],
        laneOutboundOf(buildCoreOutbounds(nodeAtEntryFor(laneNode(), "10.0.0.1"), std::nullopt, nodeAtEntryFor(laneNode(), "10.0.0.4")),
            EntryLaneKind::public_));
    EXPECT_EQ(request["terminate_displaced"], true);
    EXPECT_FALSE(request.contains("connection_session_id"));
    EXPECT_EQ(endpointOf(lanes->splitState().plan()->node), QStringLiteral("10.0.0.4:443"));
    EXPECT_TRUE(recorded.contains(QStringLiteral("lane_blackhole_public")));
    EXPECT_TRUE(recorded.contains(QStringLiteral("lane_swap_ok")));
    EXPECT_EQ(detailsOf.value(QStringLiteral("lane_swap_ok")),
        (Json { { "tags", "p2" }, { "rc", 0 }, { "terminated", 0 }, { "terminate_displaced", true } }));
    EXPECT_EQ(core.livenessResets, 1);
    EXPECT_FALSE(core.lockHeld);
    // The failed member is marked: the public lane's next plan skips it.
    EXPECT_EQ(pool->planPoolSplit(laneNode()).publicMember->addr, QStringLiteral("10.0.0.4"));
}

struct RefusalCase {
    std::string name;
    OutboundSwapResult answer;
    const char* recordedCode;
    bool newMemberMarked;
    bool monitorRuns;
};

class LaneSwapRefusalTest : public LaneControllerTest, public ::testing::WithParamInterface<RefusalCase> { };

TEST_P(LaneSwapRefusalTest, TheCoresRefusalHasItsOutcome)
{
    const RefusalCase& c = GetParam();
    connectSplit();
    core.swapAnswers = { c.answer };
    blackholePublicLane();
    EXPECT_EQ(core.swapRequests.size(), 1);
    EXPECT_TRUE(recorded.contains(QString::fromLatin1(c.recordedCode))) << recorded.join(QLatin1Char(',')).toStdString();
    EXPECT_FALSE(recorded.contains(QStringLiteral("lane_swap_ok")));
    EXPECT_EQ(endpointOf(lanes->splitState().plan()->node), QStringLiteral("10.0.0.2:443"));
    // 10.0.0.2 was marked when the action was handled; 10.0.0.4 only after a real refusal.
    EXPECT_EQ(!pool->planPoolSplit(laneNode()).publicMember, c.newMemberMarked);
    EXPECT_EQ(lanes->monitorRunning(), c.monitorRuns);
    EXPECT_EQ(lanes->laneSwapUnsupported(), !c.monitorRuns);
    if (c.answer.kind() == OutboundSwapResult::Kind::error) {
        EXPECT_EQ(detailsOf.value(QStringLiteral("lane_swap_rejected")),
            (Json { { "tags", "p2" }, { "rc", -1 }, { "terminated", 0 }, { "terminate_displaced", true },
                { "core_code", c.answer.errorCode().toStdString() } }));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, LaneSwapRefusalTest,
    ::testing::Values(RefusalCase { "busy", OutboundSwapResult::error(QStringLiteral("busy")), "lane_swap_rejected", false, true },
        RefusalCase { "host_busy", OutboundSwapResult::error(QStringLiteral("host_busy")), "lane_swap_rejected", false, true },
        RefusalCase { "another_code", OutboundSwapResult::error(QStringLiteral("invalid_outbound:p2")), "lane_swap_rejected", true, true },
        RefusalCase { "unsupported", OutboundSwapResult::unsupported(), "lane_monitor_unavailable", false, false }),
    nameFromParam);

TEST_F(LaneControllerTest, ASwapWhoseOutcomeIsUnknownStopsTheLanesAndReconnectsTheUsersNode)
{
    connectSplit();
    // The swap worker did not answer within its 15 s: the bindings give failed(-2).
    core.swapAnswers = { OutboundSwapResult::failed(-2) };
    blackholePublicLane();
    EXPECT_TRUE(lanes->laneStateUnknown());
    EXPECT_FALSE(lanes->monitorRunning());
    EXPECT_EQ(detailsOf.value(QStringLiteral("lane_swap_state_unknown")),
        (Json { { "tags", "p2" }, { "rc", -2 }, { "terminated", 0 }, { "terminate_displaced", true } }));
    // The reconnect waited for the tick to release the lock, then asked for the user's node.
    ASSERT_EQ(core.reconnects.size(), 1);
    EXPECT_EQ(endpointOf(core.reconnects.first()), QStringLiteral("node.example:443"));
    // Until the connection is rebuilt nothing is swapped in place any more.
    advance(Duration(30000));
    EXPECT_EQ(core.swapRequests.size(), 1);
    recorded.clear();
    EXPECT_FALSE(switchTo(laneNode()));
    EXPECT_EQ(recorded, QStringList { QStringLiteral("lane_node_switch_fallback_restart") });
    Future<void> tick = lanes->entryPoolFailbackTick(laneNode());
    EXPECT_TRUE(tick.isReady());
    EXPECT_TRUE(recorded.contains(QStringLiteral("lane_swap_deferred_busy")));
    lanes->clearSplit();
    EXPECT_FALSE(lanes->laneStateUnknown());
}

TEST_F(LaneControllerTest, ALateSwapAnswerForAnEndedSessionChangesNothing)
{
    connectSplit();
    core.holdSwaps = true;
    blackholePublicLane();
    ASSERT_EQ(core.heldSwaps.size(), 1u);
    // The session ends while the worker is still inside the core.
    core.generation += 1;
    lanes->resetSession();
    lanes->clearSplit();
    core.heldSwaps.front().complete(OutboundSwapResult::applied(1));
    EXPECT_FALSE(recorded.contains(QStringLiteral("lane_swap_ok")));
    EXPECT_FALSE(lanes->splitState().plan());
    EXPECT_EQ(core.livenessResets, 0);
    EXPECT_FALSE(core.lockHeld);
}

TEST_F(LaneControllerTest, ANodeSwitchInsideThePoolSwapsBothLanesInPlace)
{
    connectSplit();
    const ServerNode other = otherNode();
    const std::optional<NodeSwitchResult> result = switchTo(other);
    ASSERT_TRUE(result) << recorded.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(result->ok);
    ASSERT_EQ(core.swapRequests.size(), 1);
    const Json outbounds = swappedOutbounds(core.swapRequests.first());
    ASSERT_EQ(outbounds.size(), 2u);
    EXPECT_EQ(outbounds[0]["t"], "p0");
    EXPECT_EQ(outbounds[1]["t"], "p2");
    EXPECT_TRUE(core.reloads.isEmpty()); // the routing did not change
    EXPECT_TRUE(recorded.contains(QStringLiteral("lane_node_switch_swap")));
    EXPECT_EQ(identities, QStringList { QStringLiteral("node.example:443") });
    ASSERT_EQ(core.adopted.size(), 1);
    EXPECT_EQ(core.adopted.first().first.name(), QStringLiteral("Other"));
    EXPECT_TRUE(lanes->splitState().isActive());
    EXPECT_TRUE(lanes->monitorRunning());
    // The same node again changes nothing and needs no swap.
    recorded.clear();
    ASSERT_TRUE(switchTo(other));
    EXPECT_EQ(core.swapRequests.size(), 1);
    EXPECT_TRUE(recorded.contains(QStringLiteral("lane_swap_noop_skipped")));
}

TEST_F(LaneControllerTest, AFailedRoutingReloadIsNoCompletedSwitch)
{
    connectSplit();
    routing = Json { { "rules", 2 } };
    core.reloadCode = -1;
    const ServerNode other = otherNode();
    EXPECT_FALSE(switchTo(other));
    EXPECT_EQ(core.reloads.size(), 1);
    EXPECT_TRUE(recorded.contains(QStringLiteral("lane_reload_failed")));
    EXPECT_EQ(recorded.last(), QStringLiteral("lane_node_switch_fallback_restart"));
    EXPECT_TRUE(core.adopted.isEmpty());
    // A reload that works completes the switch.
    core.reloadCode = 0;
    ASSERT_TRUE(switchTo(other));
    EXPECT_EQ(core.reloads.size(), 2);
    EXPECT_EQ(core.adopted.size(), 1);
}

TEST_F(LaneControllerTest, AClientIdentityThatCannotBeSentFallsBackToARestart)
{
    connectSplit();
    const ServerNode other = otherNode();
    for (const auto& [fails, engaged] : { std::pair { true, false }, std::pair { false, true } }) {
        identityFails = fails;
        killSwitch = engaged;
        recorded.clear();
        EXPECT_FALSE(switchTo(other)) << fails << engaged;
        EXPECT_EQ(recorded.last(), QStringLiteral("lane_node_switch_fallback_restart"));
        EXPECT_TRUE(core.swapRequests.isEmpty());
    }
}

TEST_F(LaneControllerTest, ATargetWithoutLanesWhileNoneAreActiveIsLeftToTheOtherWays)
{
    const ServerNode plain = laneNode("plain.example");
    core.current = plain;
    core.config = configFor(plain, std::nullopt);
    EXPECT_FALSE(switchTo(laneNode("other.example")));
    EXPECT_FALSE(recorded.contains(QStringLiteral("lane_node_switch_fallback_restart")));
}

TEST_F(LaneControllerTest, OneFailbackTickRunsAtATime)
{
    // A plain pool failed over from 10.0.0.1 to 10.0.0.2; the first entry answers again.
    const ServerNode node = laneNode();
    pool->mutableState().markFailed(QStringLiteral("pool-a"), EntryCandidate { QStringLiteral("10.0.0.1"), 443, 40, false }, kNowMs);
    core.current = pool->resolveNodeEndpoint(node).result();
    advance(Duration(1000));
    probes.results.insert(QStringLiteral("10.0.0.1:443"), EntryProbeOutcome { true, false, std::nullopt, 20, std::nullopt });
    probes.hold = true;
    Future<void> first = lanes->entryPoolFailbackTick(node);
    ASSERT_EQ(probes.pending.size(), 1u);
    // The next probe's tick comes while the first still waits for its probe.
    Future<void> second = lanes->entryPoolFailbackTick(node);
    EXPECT_EQ(probes.pending.size(), 1u);
    EXPECT_TRUE(logs.contains(QStringLiteral("[KilnCore] entry pool failback tick skipped: the previous tick is still running")));
    probes.release();
    EXPECT_TRUE(first.isReady());
    EXPECT_TRUE(second.isReady());
    ASSERT_EQ(core.reconnects.size(), 1);
    EXPECT_EQ(endpointOf(core.reconnects.first()), QStringLiteral("node.example:443"));
}

} // namespace
