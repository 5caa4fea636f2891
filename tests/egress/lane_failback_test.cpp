// The failback of a split session's lanes: after the monitor moved the public lane from
// 10.0.0.2 to 10.0.0.4, the tick after each good liveness probe asks the pool whether 10.0.0.2
// is back and swaps the lane to it in place, within the pool's dwell and success rules, the
// lane's 60 s between swaps and the core's answers.

#include "tests/egress/lane_controller_fixture.h"
#include "tests/support/case_names.h"

namespace {

using namespace lane_fixture;

const EntryProbeOutcome kAlive { true, false, std::nullopt, 20, std::nullopt };
const EntryProbeOutcome kDialFailed { false, false, QStringLiteral("transport_failed"), std::nullopt, QStringLiteral("dial") };

class LaneFailbackTest : public LaneControllerTest {
protected:
    explicit LaneFailbackTest(const SplitPool& split = {})
        : LaneControllerTest(split)
    {
    }

    // Connects split, lets the monitor move the public lane to 10.0.0.4 and stops it (its
    // telemetry would keep judging the lane); the swap took place 15 s in.
    void moveThePublicLaneAway()
    {
        connectSplit();
        blackholePublicLane();
        ASSERT_EQ(publicServer(), QStringLiteral("10.0.0.4")) << recorded.join(QLatin1Char(',')).toStdString();
        lanes->stopMonitor();
        core.swapRequests.clear();
        recorded.clear();
    }
    // One failback tick, seconds after the last one (or after the monitor's swap).
    void tickAfter(int seconds)
    {
        advance(std::chrono::seconds(seconds));
        Future<void> tick = lanes->entryPoolFailbackTick(laneNode());
        ASSERT_TRUE(tick.isReady());
    }
    // The public lane's server; none once the split has ended.
    QString publicServer() const
    {
        const std::optional<LaneSplitPlan>& plan = lanes->splitState().plan();
        return plan ? plan->node.server() : QString();
    }
    bool publicPlanned() const { return lanes->failbackPlan() && lanes->failbackPlan()->lanes.contains(EntryLaneKind::public_); }
};

struct FailbackCase {
    std::string name;
    SplitPool pool;
    EntryProbeOutcome probe;
    std::deque<OutboundSwapResult> answers; // empty: applied(0)
    QList<int> ticks; // seconds after the previous one
    int swaps;
    const char* publicAfter;
    bool stillPlanned;
    QStringList recordedCodes;
};
void PrintTo(const FailbackCase& c, std::ostream* os)
{
    *os << c.name;
}

class LaneFailbackCaseTest : public LaneFailbackTest, public ::testing::WithParamInterface<FailbackCase> {
protected:
    LaneFailbackCaseTest()
        : LaneFailbackTest(GetParam().pool)
    {
    }
};

TEST_P(LaneFailbackCaseTest, TheTickFailsTheLaneBackByTheRules)
{
    const FailbackCase& c = GetParam();
    moveThePublicLaneAway();
    probes.results.insert(QStringLiteral("10.0.0.2:443"), c.probe);
    core.swapAnswers = c.answers;
    for (const int seconds : c.ticks)
        tickAfter(seconds);
    EXPECT_TRUE(probes.probed.contains(QStringLiteral("10.0.0.2:443")));
    EXPECT_EQ(core.swapRequests.size(), c.swaps) << recorded.join(QLatin1Char(',')).toStdString();
    for (const QString& request : std::as_const(core.swapRequests)) {
        const Json outbounds = swappedOutbounds(request);
        ASSERT_EQ(outbounds.size(), 1u);
        EXPECT_EQ(outbounds[0]["t"], "p2");
        EXPECT_EQ(outbounds[0]["s"]["sv"][0]["a"], "10.0.0.2");
        EXPECT_EQ(parseJsonOrThrow(request.toStdString())["terminate_displaced"], false);
    }
    EXPECT_EQ(publicServer(), QString::fromLatin1(c.publicAfter));
    EXPECT_EQ(publicPlanned(), c.stillPlanned);
    for (const QString& code : c.recordedCodes)
        EXPECT_TRUE(recorded.contains(code)) << code.toStdString() << " in " << recorded.join(QLatin1Char(',')).toStdString();
    EXPECT_FALSE(core.lockHeld);
}

const SplitPool kDwell { { "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4" }, 1, 120000 };
const SplitPool kTwoSuccesses { { "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4" }, 2, 0 };
const OutboundSwapResult kRefused = OutboundSwapResult::error(QStringLiteral("invalid_outbound:p2"));
const OutboundSwapResult kBusy = OutboundSwapResult::error(QStringLiteral("busy"));

INSTANTIATE_TEST_SUITE_P(Rules, LaneFailbackCaseTest,
    ::testing::Values(
        // 60 s after the monitor's swap the lane moves back.
        FailbackCase { "after_the_swap_interval", {}, kAlive, {}, { 61 }, 1, "10.0.0.2", false, { QStringLiteral("lane_failback") } },
        // Earlier the member is planned and waits for a later tick.
        FailbackCase { "within_the_swap_interval", {}, kAlive, {}, { 5 }, 0, "10.0.0.4", true, {} },
        FailbackCase { "waits_out_the_interval", {}, kAlive, {}, { 5, 56 }, 1, "10.0.0.2", false, { QStringLiteral("lane_failback") } },
        // The pool's dwell counts from the move to 10.0.0.4.
        FailbackCase { "within_the_dwell", kDwell, kAlive, {}, { 61 }, 0, "10.0.0.4", false, {} },
        FailbackCase { "after_the_dwell", kDwell, kAlive, {}, { 61, 60 }, 1, "10.0.0.2", false, { QStringLiteral("lane_failback") } },
        FailbackCase { "one_of_two_successes", kTwoSuccesses, kAlive, {}, { 61 }, 0, "10.0.0.4", false, {} },
        FailbackCase { "two_successes", kTwoSuccesses, kAlive, {}, { 61, 2 }, 1, "10.0.0.2", false, { QStringLiteral("lane_failback") } },
        // A member that still fails its probe is not taken.
        FailbackCase { "probe_fails", {}, kDialFailed, {}, { 61 }, 0, "10.0.0.4", false, {} },
        // Refusals: two towards one member give the lane up, "busy" never counts.
        FailbackCase { "refused_once", {}, kAlive, { kRefused }, { 61 }, 1, "10.0.0.4", true, { QStringLiteral("lane_swap_rejected") } },
        FailbackCase { "refused_twice", {}, kAlive, { kRefused, kRefused }, { 61, 2 }, 2, "10.0.0.4", false,
            { QStringLiteral("lane_swap_rejected") } },
        FailbackCase { "busy_three_times", {}, kAlive, { kBusy, kBusy, kBusy }, { 61, 2, 2 }, 3, "10.0.0.4", true,
            { QStringLiteral("lane_swap_deferred_busy") } },
        // The core cannot swap at all: no tick swaps again.
        FailbackCase { "unsupported", {}, kAlive, { OutboundSwapResult::unsupported() }, { 61, 2 }, 1, "10.0.0.4", true,
            { QStringLiteral("lane_monitor_unavailable") } },
        // An unknown outcome blocks every later tick and reconnects.
        FailbackCase { "failed", {}, kAlive, { OutboundSwapResult::failed(-2) }, { 61, 2 }, 1, "10.0.0.4", true,
            { QStringLiteral("lane_swap_state_unknown"), QStringLiteral("lane_swap_deferred_busy") } }),
    nameFromParam);

TEST_F(LaneFailbackTest, AnAppliedFailbackIsRecordedAndTheLaneNodeFollows)
{
    moveThePublicLaneAway();
    probes.results.insert(QStringLiteral("10.0.0.2:443"), kAlive);
    core.swapAnswers = { OutboundSwapResult::applied(2) };
    tickAfter(61);
    EXPECT_EQ(detailsOf.value(QStringLiteral("lane_failback")),
        (Json { { "tags", "p2" }, { "rc", 2 }, { "terminated", 2 }, { "terminate_displaced", false } }));
    EXPECT_FALSE(lanes->failbackPlan());
    // The pool's public lane dials the preferred member again.
    EXPECT_EQ(pool->planPoolSplit(laneNode()).publicMember->addr, QStringLiteral("10.0.0.2"));
    // Only a dedicated lane's move resets the liveness probe.
    EXPECT_EQ(core.livenessResets, 1);
}

TEST_F(LaneFailbackTest, RefusalsAndGivingUpCarryTheCoresCode)
{
    moveThePublicLaneAway();
    probes.results.insert(QStringLiteral("10.0.0.2:443"), kAlive);
    core.swapAnswers = { kRefused, kRefused };
    tickAfter(61);
    EXPECT_EQ(detailsOf.value(QStringLiteral("lane_swap_rejected")),
        (Json { { "tags", "p2" }, { "rc", -1 }, { "terminated", 0 }, { "terminate_displaced", false },
            { "core_code", "invalid_outbound:p2" } }));
    tickAfter(2);
    // Given up: the member is marked failed on its lane and the lane key points back at 10.0.0.4.
    EXPECT_EQ(core.swapRequests.size(), 2);
    EXPECT_FALSE(lanes->failbackPlan());
    EXPECT_EQ(pool->planPoolSplit(laneNode()).publicMember->addr, QStringLiteral("10.0.0.4"));
}

struct EndingCase {
    std::string name;
    std::function<void(FakeLaneCore&, LaneController&)> end;
};
void PrintTo(const EndingCase& c, std::ostream* os)
{
    *os << c.name;
}

class SessionEndingTest : public LaneFailbackTest, public ::testing::WithParamInterface<EndingCase> { };

// The tick's probe is held while something ends the session it was made for.
TEST_P(SessionEndingTest, ASessionThatEndsWhileTheProbeRunsIsNotSwapped)
{
    moveThePublicLaneAway();
    probes.results.insert(QStringLiteral("10.0.0.2:443"), kAlive);
    advance(std::chrono::seconds(61));
    probes.hold = true;
    Future<void> tick = lanes->entryPoolFailbackTick(laneNode());
    ASSERT_EQ(probes.pending.size(), 1u);
    GetParam().end(core, *lanes);
    probes.release();
    ASSERT_TRUE(tick.isReady());
    EXPECT_TRUE(core.swapRequests.isEmpty());
    // Where the split ended there is no public lane left to have been moved.
    EXPECT_EQ(publicServer(), GetParam().name == "split_ended" ? QString() : QStringLiteral("10.0.0.4"));
    EXPECT_FALSE(core.lockHeld);
}

INSTANTIATE_TEST_SUITE_P(Endings, SessionEndingTest,
    ::testing::Values(EndingCase { "new_session_id", [](FakeLaneCore& core, LaneController&) { core.session = QStringLiteral("s-2"); } },
        EndingCase { "disconnected", [](FakeLaneCore& core, LaneController&) { core.isConnected = false; } },
        EndingCase { "monitor_restarted", [](FakeLaneCore&, LaneController& lanes) { lanes.stopMonitor(); } },
        EndingCase { "split_ended", [](FakeLaneCore&, LaneController& lanes) { lanes.clearSplit(); } }),
    nameFromParam);

TEST_F(LaneFailbackTest, ASignOutDuringTheProbeEndsThePassWithoutAMark)
{
    moveThePublicLaneAway();
    probes.results.insert(QStringLiteral("10.0.0.2:443"), kAlive);
    advance(std::chrono::seconds(61));
    probes.hold = true;
    Future<void> tick = lanes->entryPoolFailbackTick(laneNode());
    ASSERT_EQ(probes.pending.size(), 1u);
    accountId = QStringLiteral("43");
    probes.release();
    ASSERT_TRUE(tick.isReady());
    EXPECT_TRUE(core.swapRequests.isEmpty());
    EXPECT_FALSE(lanes->failbackPlan());
    EXPECT_FALSE(recorded.contains(QStringLiteral("lane_failback_probe")));
}

// In TUN mode the preferred member's server must join the bypass first.
class TunLaneFailbackTest : public LaneFailbackTest {
protected:
    TunLaneFailbackTest()
        : LaneFailbackTest(SplitPool { { "10.0.0.1", "203.0.113.2", "10.0.0.3", "10.0.0.4" } })
    {
    }
};

TEST_F(TunLaneFailbackTest, ThePreferredServerJoinsTheBypassBeforeTheLaneMovesBack)
{
    core.mode = TunnelMode::tun;
    connectSplit(TunnelMode::tun);
    blackholePublicLane();
    ASSERT_EQ(publicServer(), QStringLiteral("10.0.0.4"));
    lanes->stopMonitor();
    core.events.clear();
    core.tunBypass = QStringList {};
    probes.results.insert(QStringLiteral("203.0.113.2:443"), kAlive);
    tickAfter(61);
    EXPECT_EQ(core.events, (QStringList { QStringLiteral("reconcile lane_swap 203.0.113.2"), QStringLiteral("swap 203.0.113.2") }));
    EXPECT_EQ(publicServer(), QStringLiteral("203.0.113.2"));
    EXPECT_TRUE(lanes->laneBypassAddresses().isEmpty());
}

TEST_F(TunLaneFailbackTest, APreferredServerTheBypassRefusesIsGivenUp)
{
    connectSplit(TunnelMode::tun);
    blackholePublicLane();
    lanes->stopMonitor();
    core.events.clear();
    core.tunBypass = QStringList {};
    core.bypassUpdateRefused = true;
    probes.results.insert(QStringLiteral("203.0.113.2:443"), kAlive);
    tickAfter(61);
    EXPECT_EQ(core.events, QStringList { QStringLiteral("reconcile lane_swap 203.0.113.2") });
    EXPECT_EQ(core.pending, QStringList { QStringLiteral("203.0.113.2 prepare_failed") });
    EXPECT_FALSE(lanes->failbackPlan());
    EXPECT_EQ(publicServer(), QStringLiteral("10.0.0.4"));
}

class HostNameFailbackTest : public LaneFailbackTest {
protected:
    HostNameFailbackTest()
        : LaneFailbackTest(SplitPool { { "10.0.0.1", "pub.example", "10.0.0.3", "10.0.0.4" } })
    {
    }
};

TEST_F(HostNameFailbackTest, InTunModeAPreferredHostNameIsExcludedInsteadOfSwappedIn)
{
    // pub.example failed just before the connect, so the public lane went to 10.0.0.4.
    pool->mutableState().markFailed(QStringLiteral("pool-a"), EntryCandidate { QStringLiteral("pub.example"), 443, 39, false }, kNowMs);
    connectSplit(TunnelMode::tun);
    ASSERT_EQ(publicServer(), QStringLiteral("10.0.0.4"));
    lanes->stopMonitor();
    probes.results.insert(QStringLiteral("pub.example:443"), kAlive);
    tickAfter(61); // arms the lane's first failback pass
    tickAfter(2);
    EXPECT_EQ(probes.probed, QStringList { QStringLiteral("pub.example:443") });
    EXPECT_TRUE(core.swapRequests.isEmpty()) << recorded.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(core.pending, QStringList { QStringLiteral("pub.example unsupported_literal") });
    EXPECT_TRUE(lanes->failbackExcluded().contains(QStringLiteral("pub.example|443")));
    EXPECT_FALSE(lanes->failbackPlan());
    // Excluded, it is never failed back to again.
    tickAfter(2);
    EXPECT_TRUE(core.swapRequests.isEmpty());
    EXPECT_FALSE(lanes->failbackPlan());
    EXPECT_EQ(core.pending.size(), 1);
}

} // namespace
