#include "app/core/lane_swap_result.h"
#include "app/egress/in_place_swap.h"
#include "app/egress/lane_swap_request.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

Json outbound(const char* tag)
{
    return Json { { "t", tag }, { "k", "a4" }, { "a", "10.0.0.1" }, { "p", 443 } };
}

std::optional<QString> refusal(const Json& outbounds, const std::optional<QString>& session = std::nullopt)
{
    try {
        buildLaneSwapRequest(outbounds, true, session);
        return std::nullopt;
    } catch (const LaneStateError& e) {
        return e.message();
    }
}

TEST(LaneSwapRequestTest, OneToFourOutboundsWithTheSessionAtTheTop)
{
    EXPECT_EQ(buildLaneSwapRequest(Json::array({ outbound("p2") }), false, std::nullopt),
        QStringLiteral("{\"schema_version\":1,\"outbounds\":[{\"t\":\"p2\",\"k\":\"a4\",\"a\":\"10.0.0.1\",\"p\":443}],"
                       "\"terminate_displaced\":false}"));
    const QString four = buildLaneSwapRequest(
        Json::array({ outbound("p0"), outbound("p2"), outbound("d0"), outbound("x0") }), true, QStringLiteral("s-9"));
    const Json parsed = parseJsonOrThrow(four.toStdString());
    ASSERT_EQ(parsed["outbounds"].size(), 4u);
    EXPECT_EQ(parsed["outbounds"][0]["t"], "p0"); // copied unchanged; the core translates
    EXPECT_EQ(parsed["terminate_displaced"], true);
    EXPECT_EQ(parsed["connection_session_id"], "s-9");
    EXPECT_TRUE(four.endsWith(QStringLiteral("\"terminate_displaced\":true,\"connection_session_id\":\"s-9\"}")));
}

TEST(LaneSwapRequestTest, RefusesBeforeAnythingIsSent)
{
    Json withSession = outbound("p2");
    withSession["connection_session_id"] = "s-1";
    Json untagged = outbound("p2");
    untagged["t"] = "  ";
    struct Case {
        const char* name;
        Json outbounds;
        const char* expected;
    };
    const Case cases[] = {
        { "none", Json::array(), "lane swap requires 1 to 4 outbounds" },
        { "five", Json::array({ outbound("p0"), outbound("p2"), outbound("d0"), outbound("x0"), outbound("p3") }),
            "lane swap requires 1 to 4 outbounds" },
        { "blank tag", Json::array({ untagged }), "lane swap outbound is missing an explicit tag" },
        { "no tag", Json::array({ Json { { "k", "a4" } } }), "lane swap outbound is missing an explicit tag" },
        { "session inside", Json::array({ withSession }), "connection_session_id belongs at the lane swap request top level" },
        { "p0 and proxy", Json::array({ outbound("p0"), outbound("proxy") }), "lane swap has duplicate installed tag: proxy" },
        { "d0 and direct", Json::array({ outbound("direct"), outbound("d0") }), "lane swap has duplicate installed tag: direct" },
        { "p2 twice", Json::array({ outbound("p2"), outbound("p2") }), "lane swap has duplicate installed tag: p2" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.outbounds), QString::fromLatin1(c.expected)) << c.name;
}

TEST(LaneSwapRequestTest, TheCoresAnswerBecomesAResult)
{
    struct Case {
        qint64 code;
        const char* error;
        OutboundSwapResult expected;
    };
    const Case cases[] = {
        { 2, "", OutboundSwapResult::applied(2) },
        { -1, "swap_outbounds:busy", OutboundSwapResult::error(QStringLiteral("busy")) },
        { -1, "swap_outbounds:unknown_tag:p2 (not installed)", OutboundSwapResult::error(QStringLiteral("unknown_tag:p2")) },
        { -1, "busy", OutboundSwapResult::error(QStringLiteral("unknown")) },
        { -3, "swap_outbounds:busy", OutboundSwapResult::failed(-3) },
    };
    for (const Case& c : cases)
        EXPECT_EQ(LaneSwapResult::fromCode(c.code, QString::fromLatin1(c.error)), c.expected) << c.code << c.error;
}

TEST(LaneSwapRequestTest, OutboundsCompareWithoutTheirExtras)
{
    Json a = outbound("p2");
    Json b = outbound("p2");
    b["observability"] = Json { { "x", 1 } };
    b["tls_clienthello_specs"] = Json::object();
    EXPECT_TRUE(sameOutboundIgnoringExtras(a, b));
    b["p"] = 8443;
    EXPECT_FALSE(sameOutboundIgnoringExtras(a, b));
    EXPECT_TRUE(isLaneOutbound(EntryLaneKind::public_, a));
    EXPECT_FALSE(isLaneOutbound(EntryLaneKind::dedicated, a));
    EXPECT_TRUE(isPrimaryOutbound(outbound("p0")));
}

TEST(InPlaceSwapTest, TheSkeletonKeepsWhatAnInPlaceSwitchCannotChange)
{
    const Json running { { "I", Json::array({ 1 }) }, { "O", Json::array({ 1 }) }, { "R", { { "r", 1 } } },
        { "observability", { { "connection_session_id", "s-1" } } }, { "h2_profiles", { { "version", 3 }, { "p", 1 } } },
        { "tls_clienthello_specs", { { "version", 1 } } } };
    Json candidate = running;
    candidate["O"] = Json::array({ 2 });
    candidate["R"] = Json::object();
    candidate["observability"]["connection_session_id"] = "s-2";
    candidate["h2_profiles"]["version"] = 4;
    candidate["tls_clienthello_specs"]["version"] = 2;
    EXPECT_EQ(compactJson(configSkeleton(running)), compactJson(configSkeleton(candidate)));
    EXPECT_FALSE(configSkeleton(running).contains("observability"));
    EXPECT_TRUE(sameConfigApartFromLanes(compactJsonText(running), compactJsonText(candidate)));

    candidate["observability"]["sample"] = 5;
    EXPECT_EQ(configSkeleton(candidate)["observability"], (Json { { "sample", 5 } }));
    candidate["I"] = Json::array({ 2 });
    EXPECT_FALSE(sameConfigApartFromLanes(compactJsonText(running), compactJsonText(candidate)));

    AppLogCapture log;
    EXPECT_FALSE(sameConfigApartFromLanes(QStringLiteral("[]"), compactJsonText(running)));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] lane full-config comparison failed: LaneStateError")));
    EXPECT_EQ(routingReloadPayload(Json { { "r", 1 } }), QStringLiteral("{\"R\":{\"r\":1}}"));
}

TEST(InPlaceSwapTest, RulePreservingSwapNeedsTheWholeBlock)
{
    const Json good { { "schema_version", 1 }, { "preserves_routing", true }, { "preserves_existing_flows", true },
        { "connection_session_id", true }, { "extra", 1 } };
    EXPECT_TRUE(supportsRulePreservingSwap(Json { { "rule_preserving_outbound_swap", good } }));
    for (const auto& [key, value] : { std::pair<const char*, Json> { "schema_version", 2 }, { "preserves_routing", false },
             { "preserves_existing_flows", "true" }, { "connection_session_id", nullptr } }) {
        Json block = good;
        block[key] = value;
        EXPECT_FALSE(supportsRulePreservingSwap(Json { { "rule_preserving_outbound_swap", block } })) << key;
    }
    EXPECT_FALSE(supportsRulePreservingSwap(std::nullopt));
}

TEST(InPlaceSwapTest, TheTunBypassPlanAddsOnlyNewAddresses)
{
    EXPECT_FALSE(planTunBypass(std::nullopt, { QStringLiteral("10.0.0.1") }));
    EXPECT_FALSE(planTunBypass(QSet<QString> { QStringLiteral("10.0.0.1") }, { QStringLiteral(" "), QString() }));
    const auto same = planTunBypass(QSet<QString> { QStringLiteral("10.0.0.1") }, { QStringLiteral(" 10.0.0.1 ") });
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->additions.isEmpty());
    EXPECT_EQ(same->total, (QSet<QString> { QStringLiteral("10.0.0.1") }));
    const auto more = planTunBypass(QSet<QString> { QStringLiteral("10.0.0.1") }, { QStringLiteral("10.0.0.2") });
    EXPECT_EQ(more->additions, (QSet<QString> { QStringLiteral("10.0.0.2") }));
    EXPECT_EQ(more->total.size(), 2);
}

} // namespace
