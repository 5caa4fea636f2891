// The core's probe replies as the liveness probe reads them, and the primary outbound's
// traffic record it accepts.

#include "app/connection/lane_traffic_stats.h"
#include "app/connection/probe_result.h"

#include <gtest/gtest.h>

namespace {

TEST(ProbeResultTest, RepliesReadAsTheyCount)
{
    struct Row {
        const char* reply;
        bool ok;
        bool inconclusive; // isInconclusive()
        std::optional<QString> kind;
        std::optional<QString> stage;
        std::optional<qint64> returnedMs;
    };
    const Row rows[] = {
        { R"({"ok":true,"returned_ms":42})", true, false, std::nullopt, std::nullopt, 42 },
        { R"({"ok":true,"returned_ms":"17"})", true, false, std::nullopt, std::nullopt, 17 },
        { R"({"ok":true,"returned_ms":-1})", false, false, std::nullopt, std::nullopt, -1 },
        { R"({"ok":false,"error":"bad outbound"})", false, false, QStringLiteral("config"), QStringLiteral("build"), std::nullopt },
        { R"({"ok":false,"error":"x","failure_kind":"unknown"})", false, false, QStringLiteral("config"), QStringLiteral("build"),
            std::nullopt },
        { R"({"ok":false,"error":"  "})", false, false, std::nullopt, std::nullopt, std::nullopt },
        { R"({"ok":false,"failure_kind":"timeout","failure_stage":" dial "})", false, false, QStringLiteral("timeout"),
            QStringLiteral("dial"), std::nullopt },
        { R"({"ok":false,"failure_stage":"tunnel_closed"})", false, false, std::nullopt, QStringLiteral("tunnel_closed"), std::nullopt },
        { R"({"ok":false,"failure_stage":"dns"})", false, true, std::nullopt, QStringLiteral("dns"), std::nullopt },
        { R"({"ok":false,"failure_stage":""})", false, false, std::nullopt, std::nullopt, std::nullopt },
        { R"({"ok":false,"failure_stage":"dial","degraded":"true"})", false, true, std::nullopt, QStringLiteral("dial"), std::nullopt },
        { R"({"ok":false,"failure_kind":"target_unreachable","failure_stage":"dial"})", false, true, QStringLiteral("target_unreachable"),
            QStringLiteral("dial"), std::nullopt },
        { R"({"ok":"true"})", false, true, QStringLiteral("probe_inconclusive"), std::nullopt, std::nullopt },
        { R"([true])", false, true, QStringLiteral("probe_inconclusive"), std::nullopt, std::nullopt },
        { R"({not json)", false, true, QStringLiteral("probe_inconclusive"), std::nullopt, std::nullopt },
    };
    for (const Row& r : rows) {
        const ProbeResult p = ProbeResult::parse(Json(std::string(r.reply)));
        EXPECT_EQ(p.ok, r.ok) << r.reply;
        EXPECT_EQ(p.isInconclusive(), r.inconclusive) << r.reply;
        EXPECT_EQ(p.failureKind, r.kind) << r.reply;
        EXPECT_EQ(p.failureStage, r.stage) << r.reply;
        EXPECT_EQ(p.returnedMs, r.returnedMs) << r.reply;
    }
    EXPECT_TRUE(ProbeResult::parse(std::nullopt).isInconclusive());
    EXPECT_TRUE(ProbeResult::parse(Json { { "ok", true }, { "returned_ms", 5 } }).ok); // a decoded object
}

TEST(LaneTrafficStatsTest, OnlyTheSessionsSchemaOneRecordOfTheMainOutbound)
{
    const QString session = QStringLiteral("cs-1");
    const Json good = { { "schema_version", 1 }, { "outbound_tag", "p0" }, { "scope_id", "12" }, { "connection_session_id", "cs-1" },
        { "download_bytes", 900 } };
    const std::optional<LaneTrafficStats> parsed = LaneTrafficStats::parse(good, session);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scopeId, QStringLiteral("12"));
    EXPECT_EQ(parsed->downloadBytes, 900);
    const std::pair<const char*, Json> spoiled[] = {
        { "schema_version", 2 },
        { "outbound_tag", "proxy" },
        { "scope_id", "012" },
        { "scope_id", "123456789012345678901" },
        { "scope_id", 12 },
        { "connection_session_id", "cs-2" },
        { "download_bytes", -1 },
        { "download_bytes", "900" },
    };
    for (const auto& [key, value] : spoiled) {
        Json doc = good;
        doc[key] = value;
        EXPECT_FALSE(LaneTrafficStats::parse(doc, session)) << key << " " << value.dump();
    }
    EXPECT_FALSE(LaneTrafficStats::parse(good, std::nullopt));

    LaneTrafficStats later = *parsed;
    later.downloadBytes = 901;
    EXPECT_TRUE(LaneTrafficStats::advanced(parsed, later));
    EXPECT_FALSE(LaneTrafficStats::advanced(later, parsed));
    later.scopeId = QStringLiteral("13");
    EXPECT_FALSE(LaneTrafficStats::advanced(parsed, later));
    EXPECT_FALSE(LaneTrafficStats::advanced(std::nullopt, later));
}

} // namespace
