#include "app/api/api_errors.h"
#include "app/plans/extract_plan_features.h"
#include "app/plans/normalize_plan_item.h"
#include "app/plans/plan.h"

#include <gtest/gtest.h>

namespace {

TEST(NormalizePlanItemTest, TakesTheFirstPresentSourceKeyInAFixedOrder)
{
    const Json item = { { "transfer", 50 }, { "month", 1000 }, { "quarter_price", nullptr }, { "quarter", 2500 }, { "year_price", 9000 },
        { "year", 1 }, { "extra", "dropped" }, { "name", "P" } };
    const Json n = normalizePlanItem(item);
    std::vector<std::string> keys;
    for (const auto& [key, value] : n.items())
        keys.push_back(key);
    const std::vector<std::string> expected { "id", "name", "content", "month_price", "quarter_price", "half_year_price", "year_price",
        "two_year_price", "three_year_price", "onetime_price", "reset_price", "transfer_enable", "group", "price", "fixed_price",
        "purchase_mode", "duration_days", "reset_traffic_method", "expire_days", "connector", "device_limit", "speed_limit",
        "speed_limit_mbps" };
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(n["month_price"], 1000);
    EXPECT_EQ(n["quarter_price"], 2500) << "a null source counts as absent";
    EXPECT_EQ(n["year_price"], 9000);
    EXPECT_EQ(n["transfer_enable"], 50);
    EXPECT_TRUE(n["id"].is_null());
    EXPECT_FALSE(n.contains("extra"));
    EXPECT_EQ(normalizePlanItem(Json::object())["transfer_enable"], 0);
}

TEST(PlanTest, ReadsANormalisedItem)
{
    const Plan p = Plan::fromJson(normalizePlanItem({ { "id", 7.8 }, { "month", 1000 }, { "connector", 3 }, { "speed_limit", 100 },
        { "price", 499 }, { "purchase_mode", "fixed_shop" }, { "content", Json { { "k", 1 } } }, { "reset_traffic_method", 1 } }));
    EXPECT_EQ(p.id, 7);
    EXPECT_EQ(p.name, QStringLiteral("Plan"));
    EXPECT_EQ(p.transfer_enable, 0);
    EXPECT_EQ(p.month_price, 1000);
    EXPECT_EQ(p.device_limit, 3);
    EXPECT_EQ(p.speed_limit_mbps, 100);
    EXPECT_EQ(p.fixed_price, 499);
    EXPECT_EQ(p.purchase_mode, QStringLiteral("fixed_shop"));
    EXPECT_EQ(p.content, QStringLiteral("{\"k\":1}"));
    EXPECT_FALSE(p.quarter_price.has_value());
}

TEST(PlanTest, ContentRules)
{
    const auto content = [](Json value) { return Plan::fromJson(Json { { "content", std::move(value) } }).content; };
    EXPECT_EQ(content("   "), std::nullopt);
    EXPECT_EQ(content(" <p>x</p> "), QStringLiteral(" <p>x</p> ")) << "a text is kept unchanged";
    EXPECT_EQ(content(Json::array({ 1, 2 })), QStringLiteral("[1,2]"));
    EXPECT_EQ(content(12), QStringLiteral("12"));
    EXPECT_EQ(Plan::fromJson(Json::object()).content, std::nullopt);
}

TEST(PlanTest, ANumericKeyHoldingTextFailsTheReader)
{
    for (const char* key : { "id", "month_price", "device_limit", "connector", "expire_days", "reset_traffic_method", "transfer_enable" }) {
        SCOPED_TRACE(key);
        EXPECT_THROW(Plan::fromJson(Json { { key, "1" } }), ApiFormatError);
    }
}

TEST(PlanTest, ReducedReaderKeepsTheCommonFieldsAndRefusesOtherTypes)
{
    const Json item = { { "id", 12 }, { "name", "R" }, { "transfer_enable", 10 }, { "month_price", 5 }, { "year_price", 50 },
        { "reset_traffic_method", "1" }, { "two_year_price", 3 } };
    EXPECT_THROW(Plan::fromJson(item), ApiFormatError);
    const Plan r = Plan::reducedFromJson(item);
    EXPECT_EQ(r.id, 12);
    EXPECT_EQ(r.name, QStringLiteral("R"));
    EXPECT_EQ(r.transfer_enable, 10);
    EXPECT_EQ(r.month_price, 5);
    EXPECT_EQ(r.year_price, 50);
    EXPECT_FALSE(r.two_year_price.has_value()) << "the other fields stay empty";
    EXPECT_EQ(Plan::reducedFromJson(Json::object()).name, QString());
    EXPECT_THROW(Plan::reducedFromJson(Json { { "id", "12" } }), ApiFormatError);
    EXPECT_THROW(Plan::reducedFromJson(Json { { "name", 3 } }), ApiFormatError);
}

TEST(ExtractPlanFeaturesTest, Cases)
{
    struct Case {
        const char* name;
        std::optional<QString> content;
        QStringList lines;
    };
    const std::vector<Case> cases {
        { "none", std::nullopt, {} },
        { "blank", QStringLiteral("  \n "), {} },
        { "tags", QStringLiteral("<p>Fast<BR />Stable</p>"), { QStringLiteral("Fast"), QStringLiteral("Stable") } },
        { "bullets and duplicates", QStringLiteral("• A; - B;A"), { QStringLiteral("A"), QStringLiteral("B") } },
        { "check bullet", QStringLiteral("check-One\r\n✓ Two"), { QStringLiteral("One"), QStringLiteral("Two") } },
        { "json list of maps", QStringLiteral(R"([{"name":"Basic","features":["10 GB","1 device"]},{"label":"Extra","content":"x;y"}])"),
            { QStringLiteral("Basic"), QStringLiteral("10 GB"), QStringLiteral("1 device"), QStringLiteral("Extra"), QStringLiteral("x"),
                QStringLiteral("y") } },
        { "not json", QStringLiteral("{broken"), { QStringLiteral("{broken") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractPlanFeatures(c.content), c.lines);
    }
}

} // namespace
