#include "app/bundles/bundle_capability_probe.h"
#include "app/bundles/bundle_records.h"
#include "app/bundles/bundle_status_reader.h"
#include "tests/support/app_log_capture.h"

#include <gtest/gtest.h>

namespace {

Json parse(const char* text)
{
    return Json::parse(text);
}

TEST(BundleFetchReplyTest, CursorsFollowTheReplyLenientlyAndFallBackToTheSentCursor)
{
    const struct {
        const char* reply;
        qint64 nextSinceSeq;
    } cases[] = {
        { R"({"next_since_seq": 12.9})", 12 },
        { R"({"next_since_seq": "13"})", 5 },
        { R"({})", 5 },
        { R"({"next_since_seq": 40})", 40 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(BundleFetchReply::fromJson(parse(c.reply), 5).nextSinceSeq, c.nextSinceSeq) << c.reply;
    const BundleFetchReply reply = BundleFetchReply::fromJson(parse(R"({"envelopes": [{"bundle_id": "a"}, 3, "x", {"bundle_id": "b"}],
                  "next_since_sequence": {"flow_persona": 40.7, "kill_switch": -1, "": 3, "packet_template": "9"},
                  "skipped": [{"payload_kind": "flow_persona"}, "scenario_policy", {"payload_kind": 7}]})"),
        0);
    ASSERT_EQ(reply.envelopes.size(), 2);
    EXPECT_EQ(reply.envelopes[1]["bundle_id"], "b");
    EXPECT_EQ(reply.nextSinceSequence, (QMap<QString, qint64> { { QStringLiteral("flow_persona"), 40 } }));
    EXPECT_EQ(reply.skipped, QSet<QString> { QStringLiteral("flow_persona") });
    EXPECT_THROW(BundleFetchReply::fromJson(parse("[]"), 0), BundleException);
}

TEST(BundleFetchReplyTest, KillSwitchStateOnlyWhenAuthoritativeWithTextScopes)
{
    const struct {
        const char* state;
        bool present;
    } cases[] = {
        { R"({"authoritative": true, "engaged": false, "evaluated_scopes": ["user", "global"]})", true },
        { R"({"authoritative": true, "engaged": false, "evaluated_scopes": []})", false },
        { R"({"authoritative": true, "engaged": false, "evaluated_scopes": ["user", 3]})", false },
        { R"({"authoritative": "true", "engaged": false, "evaluated_scopes": ["user"]})", false },
        { R"({"authoritative": true, "engaged": "no", "evaluated_scopes": ["user"]})", false },
        { R"("engaged")", false },
    };
    for (const auto& c : cases) {
        Json reply = Json::object();
        reply["kill_switch_state"] = parse(c.state);
        const std::optional<KillSwitchState> state = BundleFetchReply::fromJson(reply, 0).killSwitchState;
        EXPECT_EQ(state.has_value(), c.present) << c.state;
        if (state) {
            EXPECT_EQ(state->evaluatedScopes, (QSet<QString> { QStringLiteral("user"), QStringLiteral("global") }));
        }
    }
}

TEST(BundleEnvelopeTest, EngagedAndCurrent)
{
    const qint64 now = 1000;
    const struct {
        const char* envelope;
        bool engaged;
        bool current;
    } cases[] = {
        { R"({"payload_kind": "kill_switch", "payload": {"engaged": true}})", true, true },
        { R"({"payload_kind": "kill_switch", "payload": {"engaged": "true"}})", false, false },
        { R"({"payload_kind": "kill_switch", "payload": {"engaged": false}, "expires_at": 5000})", false, false },
        { R"({"payload_kind": "flow_persona", "expires_at": 1000})", false, false },
        { R"({"payload_kind": "flow_persona", "expires_at": 1000.5})", false, false },
        { R"({"payload_kind": "flow_persona", "expires_at": 1001})", false, true },
        { R"({"payload_kind": "flow_persona", "expires_at": "soon"})", false, true },
        { R"({"payload_kind": "flow_persona"})", false, true },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BundleEnvelope::isEngagedKillSwitch(parse(c.envelope)), c.engaged) << c.envelope;
        EXPECT_EQ(BundleEnvelope::isCurrent(parse(c.envelope), now), c.current) << c.envelope;
    }
    EXPECT_EQ(BundleEnvelope::sequence(parse(R"({"sequence": 7.9})")), 7);
    EXPECT_FALSE(BundleEnvelope::sequence(parse(R"({"sequence": -1})")));
    EXPECT_FALSE(BundleEnvelope::sequence(parse(R"({"sequence": "7"})")));
    EXPECT_FALSE(BundleEnvelope::bundleId(parse(R"({"bundle_id": 7})")));
}

TEST(BundleStatusReaderTest, TypeErrorsMakeTheStatusUnreadableOrDropTheirPart)
{
    EXPECT_THROW(readBundleStatus(parse(R"({"running": "yes"})")), BundleException);
    EXPECT_THROW(readBundleStatus(parse(R"({"active_bundle_id": 4})")), BundleException);
    EXPECT_THROW(readBundleStatus(parse(R"({"last_activation_result": null})")), BundleException);

    const BundleRuntimeStatus noPolicy
        = readBundleStatus(parse(R"({"kill_switch_engaged": true, "kill_switch_policy": {"switch_id": 5}})"));
    EXPECT_TRUE(noPolicy.killSwitchEngaged);
    EXPECT_FALSE(noPolicy.killSwitchPolicy);

    AppLogCapture log;
    const BundleRuntimeStatus rows = readBundleStatus(parse(R"({"flow_personas": {"persona_id": "x"},
        "scenario_policies": [3, {"policy_id": "p-1"}, {"policy_id": 9}]})"));
    EXPECT_TRUE(rows.flowPersonas.isEmpty());
    ASSERT_EQ(rows.scenarioPolicies.size(), 1);
    EXPECT_EQ(rows.scenarioPolicies.first().policyId, QStringLiteral("p-1"));
    EXPECT_EQ(
        log.count(QStringLiteral("[BundleRuntime] phase-C sub-array has non-list type (object); treating as missing for forward compat")),
        1);
    EXPECT_EQ(log.count(QStringLiteral("[BundleRuntime] phase-C row parse failed; dropping: ")), 1);
}

BundleCapabilityProbe probeOver(
    std::optional<Json> block, QString version = QStringLiteral("unknown"), QString build = QStringLiteral("appstore"))
{
    BundleCapabilityProbe::Sources s;
    s.capability = [block] { return block; };
    s.coreVersion = [version] { return version; };
    s.buildSetting = build;
    return BundleCapabilityProbe(s);
}

TEST(BundleCapabilityProbeTest, KindsKernelReportAndChannel)
{
    EXPECT_FALSE(probeOver(std::nullopt).supportedPayloadKinds());
    EXPECT_EQ(probeOver(Json::object()).supportedPayloadKinds(), QStringList());
    const Json block = parse(R"({"kernel_version": " v1.4.0-rc.1 ", "payload_kinds": {"flow_persona": {"min": 1, "max_version": 3},
        "kill_switch": {"min_version": "1", "max_version": 3}}, "ir_runtime": {"a": 1}, "outbound_chain": [1],
        "build_channel": "Direct", "offline_remote_clear": "true"})");
    const BundleCapabilityProbe probe = probeOver(block);
    EXPECT_EQ(probe.supportedPayloadKinds(), (QStringList { QStringLiteral("flow_persona"), QStringLiteral("kill_switch") }));
    EXPECT_EQ(probe.kernelReport(), parse(R"({"kernel_version": "1.4.0-rc.1",
        "payload_kinds": {"flow_persona": {"min_version": 1, "max_version": 3}}, "ir_runtime": {"a": 1}})"));
    EXPECT_FALSE(probe.offlineRemoteClear());
    EXPECT_EQ(probe.buildChannel(), QStringLiteral("appstore"));
    EXPECT_EQ(probeOver(block, {}, QStringLiteral("nightly")).buildChannel(), QStringLiteral("direct"));

    Json twoParts = block;
    twoParts["kernel_version"] = "2.18";
    EXPECT_FALSE(probeOver(twoParts).kernelReport());
    Json fromCore = block;
    fromCore.erase("kernel_version");
    EXPECT_EQ((*probeOver(fromCore, QStringLiteral("v2.18.3")).kernelReport())["kernel_version"], "2.18.3");
    EXPECT_FALSE(probeOver(fromCore).kernelReport()) << "the core's \"unknown\" is no version";
}

} // namespace
