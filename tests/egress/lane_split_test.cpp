#include "app/egress/lane_split.h"
#include "tests/egress/lane_fixture.h"

namespace {

using namespace lane_fixture;

const RoutingCapability kRouting { true, true, true, true, false };

Json capabilities(Json laneSplit = Json { { "schema_version", 1 } })
{
    return Json { { "lane_split", std::move(laneSplit) } };
}

class LaneSplitTest : public SplitPoolTest {
protected:
    LaneSplitDecision decide(const ServerNode& node, const EntryPoolSplitState& plan, std::optional<LaneSplitCapability> capability,
        bool chain = false, bool loaded = true, RoutingCapability routing = kRouting, LaneBypassTest tun = {})
    {
        return decideLaneSplit(tun, chain, capability, loaded, node, routing, plan,
            [this](const QString& code, const std::optional<QString>& pool, const Json& details) {
                recorded << code + QLatin1Char(' ') + pool.value_or(QStringLiteral("-"));
                lastDetails = details;
            });
    }
    QStringList recorded;
    Json lastDetails;
};

TEST_F(LaneSplitTest, TheCapabilityNeedsSchemaOneAndTheProxyTag)
{
    EXPECT_EQ(LaneSplitCapability::parse(capabilities()), (LaneSplitCapability { 4, QStringLiteral("proxy") }));
    EXPECT_EQ(LaneSplitCapability::parse(capabilities(Json { { "schema_version", 1 }, { "android_jni_abi", 6 } }))->abi, 6);
    EXPECT_FALSE(LaneSplitCapability::parse(capabilities(Json { { "schema_version", 2 } })));
    EXPECT_FALSE(LaneSplitCapability::parse(capabilities(Json { { "schema_version", 1 }, { "installed_proxy_tag", "p0" } })));
    EXPECT_FALSE(LaneSplitCapability::parse(Json::object()));
    EXPECT_EQ(LaneSplitCapability::parse(capabilities())->text(),
        QStringLiteral("LaneSplitCapability(schema=1, abi=4, installedProxyTag=proxy)"));
}

TEST_F(LaneSplitTest, APoolPlansTheFirstUsableMemberOfEachLane)
{
    const EntryPoolSplitState plan = pool->planPoolSplit(laneNode());
    EXPECT_EQ(plan.poolId, QStringLiteral("pool-a"));
    EXPECT_EQ(plan.reason, QStringLiteral("split_ready"));
    EXPECT_EQ(plan.dedicated->addr, QStringLiteral("10.0.0.1"));
    EXPECT_EQ(plan.publicMember->addr, QStringLiteral("10.0.0.2"));
    EXPECT_EQ(plan.laneRules.size(), 1);
    EXPECT_TRUE(lanes.isEmpty()) << lanes.join(QLatin1Char(',')).toStdString();
    // A node no pool serves has the empty plan.
    EXPECT_FALSE(pool->planPoolSplit(laneNode("other.example")).poolId);
}

TEST_F(LaneSplitTest, EachRefusalHasItsReasonCode)
{
    const ServerNode node = laneNode();
    const EntryPoolSplitState ready = pool->planPoolSplit(node);
    EntryPoolSplitState noDedicated = ready;
    noDedicated.dedicated.reset();
    noDedicated.reason = QStringLiteral("dedicated_exhausted_single_public");
    EntryPoolSplitState noPublic = ready;
    noPublic.publicMember.reset();
    noPublic.reason = QStringLiteral("public_exhausted_single");
    EntryPoolSplitState notSplit { QStringLiteral("pool-a"), std::nullopt, std::nullopt, {}, QStringLiteral("pool_not_split") };
    EntryPoolSplitState inconsistent = ready;
    inconsistent.publicMember.reset();
    EntryPoolSplitState sameAddress = ready;
    sameAddress.publicMember = sameAddress.dedicated;
    const std::optional<LaneSplitCapability> capability = LaneSplitCapability { 4, QStringLiteral("proxy") };
    struct Case {
        const char* name;
        LaneSplitDecision decision;
        const char* reason;
    };
    const Case cases[] = {
        { "pool not split", decide(node, notSplit, capability), "pool_not_split" },
        { "no dedicated member", decide(node, noDedicated, capability), "dedicated_exhausted_single_public" },
        { "no public member", decide(node, noPublic, capability), "public_exhausted_single" },
        { "chain exit", decide(node, ready, capability, true), "disabled_chain" },
        { "wireguard", decide(laneNode("node.example", 443, "wireguard"), ready, capability), "disabled_protocol" },
        { "tuic", decide(laneNode("node.example", 443, "tuic"), ready, capability), "disabled_protocol" },
        { "no routing block", decide(node, ready, capability, false, true, RoutingCapability {}), "disabled_routing_capability" },
        { "no lane capability", decide(node, ready, std::nullopt), "disabled_lane_capability" },
        { "library not loaded", decide(node, ready, capability, false, false), "lane_capability_inconsistent" },
        { "member missing", decide(node, inconsistent, capability), "builder_inputs_inconsistent" },
        { "same address", decide(node, sameAddress, capability), "disabled_same_address" },
        { "tun bypass", decide(node, ready, capability, false, true, kRouting, [](const ServerNode&) { return false; }),
            "disabled_tun_bypass" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.decision.reason, QString::fromLatin1(c.reason)) << c.name;
        EXPECT_FALSE(c.decision.plan) << c.name;
        EXPECT_FALSE(c.decision.dedicatedNode) << c.name;
    }
    EXPECT_TRUE(recorded.contains(QStringLiteral("disabled_tun_bypass pool-a")));
    EXPECT_EQ(lastDetails, (Json { { "lane_split_schema", true }, { "jni_abi", 4 } }));
    decide(node, ready, std::nullopt);
    EXPECT_EQ(lastDetails, (Json { { "lane_split_schema", false }, { "jni_abi", "-" } }));
}

TEST_F(LaneSplitTest, ASplitDialsTheDedicatedMemberAndPlansThePublicOne)
{
    const LaneSplitDecision decision = decide(laneNode(), pool->planPoolSplit(laneNode()), LaneSplitCapability {});
    EXPECT_EQ(decision.reason, QStringLiteral("split_on"));
    ASSERT_TRUE(decision.plan && decision.dedicatedNode);
    EXPECT_EQ(endpointOf(*decision.dedicatedNode), QStringLiteral("10.0.0.1:443"));
    EXPECT_EQ(endpointOf(decision.plan->node), QStringLiteral("10.0.0.2:443"));
    EXPECT_EQ(decision.plan->downloadRules.first().domain, QStringLiteral("dl.example"));
    EXPECT_EQ(recorded.last(), QStringLiteral("split_on pool-a"));
}

TEST_F(LaneSplitTest, TheLaneStateKeepsASplitOfTheSamePoolAndForgetsAnother)
{
    const ServerNode node = laneNode();
    const LaneSplitDecision decision = decide(node, pool->planPoolSplit(node), LaneSplitCapability {});
    LaneSplitState state(*pool);
    state.update(*decision.dedicatedNode, node, QStringLiteral("pool-a"), true, decision.plan);
    ASSERT_TRUE(state.isActive());
    EXPECT_TRUE(pool->lanePools().contains(QStringLiteral("pool-a")));
    // The lanes now pick their members on their own keys.
    pool->markLaneEntryFailed(node, state.plan()->node, EntryLaneKind::public_);
    EXPECT_EQ(pool->planPoolSplit(node).publicMember->addr, QStringLiteral("10.0.0.4"));

    // Reconnecting within the pool keeps the split and its failure marks.
    state.update(*decision.dedicatedNode, node, QStringLiteral("pool-a"), true, decision.plan);
    EXPECT_TRUE(state.isActive());
    EXPECT_EQ(pool->planPoolSplit(node).publicMember->addr, QStringLiteral("10.0.0.4"));

    // Another pool (or no plan) forgets this pool's lane state first.
    state.update(laneNode("other.example"), laneNode("other.example"), QStringLiteral("pool-b"), false, std::nullopt);
    EXPECT_FALSE(state.isActive());
    EXPECT_FALSE(state.plan());
    EXPECT_FALSE(pool->lanePools().contains(QStringLiteral("pool-a")));
}

TEST_F(LaneSplitTest, AnActivationWhoseMembersDoNotFitTheSplitIsRefused)
{
    const ServerNode node = laneNode();
    // The public node dials a dedicated member.
    EXPECT_FALSE(pool->activateLaneSplit(node, nodeAtEntryFor(node, "10.0.0.1"), nodeAtEntryFor(node, "10.0.0.3")));
    EXPECT_FALSE(pool->lanePools().contains(QStringLiteral("pool-a")));
    EXPECT_TRUE(pool->activateLaneSplit(node, nodeAtEntryFor(node, "10.0.0.3"), nodeAtEntryFor(node, "10.0.0.4")));
    EXPECT_EQ(pool->planPoolSplit(node).dedicated->addr, QStringLiteral("10.0.0.3"));
}

} // namespace
