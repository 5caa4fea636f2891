#include "app/api/api_errors.h"
#include "app/api/normalize_order.h"
#include "app/plans/checkout_info.h"
#include "app/plans/payment_method.h"
#include "app/plans/payment_url.h"
#include "app/plans/plan_formats.h"
#include "app/plans/purchase_periods.h"

#include "tests/support/case_names.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QDateTime>

namespace {

QStringList texts(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* item : items)
        out.append(QString::fromUtf8(item));
    return out;
}

struct StatusCase {
    const char* name;
    Json raw;
    int expected;
};

class OrderStatusTest : public ::testing::TestWithParam<StatusCase> { };

TEST_P(OrderStatusTest, NormalizesToACode)
{
    const StatusCase& c = GetParam();
    Json order = Json::object();
    if (!c.raw.is_discarded())
        order["status"] = c.raw;
    EXPECT_EQ(normalizeOrder(order)["status"], c.expected);
}

INSTANTIATE_TEST_SUITE_P(Synonyms, OrderStatusTest,
    ::testing::Values(StatusCase { "int0", 0, 0 }, StatusCase { "pendingText", "pending", 0 }, StatusCase { "zeroText", "0", 0 },
        StatusCase { "processing", " Processing ", 1 }, StatusCase { "int1", 1, 1 }, StatusCase { "cancelled", "cancelled", 2 },
        StatusCase { "canceled", "CANCELED", 2 }, StatusCase { "failed", "failed", 2 }, StatusCase { "refunded", "refunded", 2 },
        StatusCase { "paidTrailingSpace", "Paid ", 3 }, StatusCase { "completed", "completed", 3 }, StatusCase { "success", "success", 3 },
        StatusCase { "succeeded", "succeeded", 3 }, StatusCase { "threeText", "3", 3 }, StatusCase { "discounted", "discounted", 4 },
        StatusCase { "int4", 4, 4 }, StatusCase { "int7", 7, 2 }, StatusCase { "negative", -1, 2 }, StatusCase { "real3", 3.0, 2 },
        StatusCase { "unknownText", "shipped", 2 }, StatusCase { "missing", Json(Json::value_t::discarded), 2 },
        StatusCase { "null", nullptr, 2 }, StatusCase { "boolean", true, 2 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizeOrderTest, AliasesAndDefaults)
{
    const Json onlyOid = normalizeOrder(Json { { "oid", "T1" } });
    EXPECT_EQ(onlyOid["trade_no"], "T1");
    EXPECT_EQ(onlyOid["total_amount"], 0);
    EXPECT_TRUE(onlyOid["plan"].is_null());
    const Json named = normalizeOrder(Json { { "tradeNo", "T2" }, { "totalAmount", "990" }, { "plan_name", "Pro" }, { "createdAt", 5 } });
    EXPECT_EQ(named["trade_no"], "T2");
    EXPECT_EQ(named["total_amount"], "990") << "kept as received";
    EXPECT_EQ(named["plan"], (Json { { "name", "Pro" } }));
    EXPECT_EQ(named["created_at"], 5);
    const Json withPlan = normalizeOrder(Json { { "plan", { { "name", "A" }, { "id", 3 } } }, { "plan_name", "B" } });
    EXPECT_EQ(withPlan["plan"]["name"], "A");
    std::vector<std::string> keys;
    for (const auto& [key, value] : withPlan.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> { "trade_no", "total_amount", "status", "created_at", "plan", "period", "type", "plan_id", "paid_at" }));
}

TEST(CheckoutInfoTest, ReadsLeniently)
{
    const CheckoutInfo a
        = CheckoutInfo::fromJson(Json { { "oid", "  O-1  " }, { "paid", "TRUE" }, { "need_recharge", 1 }, { "full_price", "12.50" },
            { "balance", "-1" }, { "recharge_amount", "x" }, { "methods", Json::array({ Json { { "id", 1 } }, 5, "m" }) } });
    EXPECT_EQ(a.oid, QStringLiteral("O-1"));
    EXPECT_TRUE(a.paid);
    EXPECT_TRUE(a.need_recharge);
    EXPECT_EQ(a.full_price, 12.5);
    EXPECT_EQ(a.balance, std::nullopt) << "negative amounts are dropped";
    EXPECT_EQ(a.recharge_amount, std::nullopt) << "a text that is no number";
    EXPECT_EQ(a.methods.size(), 1);

    EXPECT_FALSE(CheckoutInfo::fromJson(Json { { "paid", "yes" } }).paid);
    EXPECT_FALSE(CheckoutInfo::fromJson(Json { { "paid", 2 } }).paid);
    EXPECT_TRUE(CheckoutInfo::fromJson(Json { { "paid", 1 } }).paid);
    EXPECT_EQ(CheckoutInfo::fromJson(Json { { "oid", 42 } }).oid, QString()) << "a number names no order";
    EXPECT_EQ(CheckoutInfo::fromJson(Json { { "oid", std::string(513, 'a') } }).oid, QString());
    EXPECT_EQ(CheckoutInfo::fromJson(Json { { "oid", std::string(512, 'a') } }).oid.size(), 512);
    EXPECT_EQ(CheckoutInfo::fromJson(Json { { "oid", "a\tb" } }).oid, QString());
    EXPECT_EQ(CheckoutInfo::fromJson(Json { { "oid", "   " } }).oid, QString());
    EXPECT_EQ(CheckoutInfo::fromJson(Json { { "full_price", "nan" } }).full_price, std::nullopt);
    EXPECT_EQ(CheckoutInfo::fromJson(Json { { "full_price", 30 } }).full_price, 30.0);
    EXPECT_TRUE(CheckoutInfo::fromJson(Json { { "methods", "none" } }).methods.isEmpty());
}

struct MethodIdCase {
    const char* name;
    Json id;
    std::optional<Json> expected;
};

class PaymentMethodIdTest : public ::testing::TestWithParam<MethodIdCase> { };

TEST_P(PaymentMethodIdTest, AcceptsOrRejects)
{
    const MethodIdCase& c = GetParam();
    const std::optional<PaymentMethod> parsed = PaymentMethod::tryParse(Json { { "id", c.id }, { "name", " Card " } });
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
        EXPECT_EQ(parsed->id, *c.expected);
        EXPECT_EQ(parsed->name, QStringLiteral("Card"));
    }
}

INSTANTIATE_TEST_SUITE_P(Ids, PaymentMethodIdTest,
    ::testing::Values(MethodIdCase { "int3", 3, Json(3) }, MethodIdCase { "word", "alipay", Json("alipay") },
        MethodIdCase { "paddedWord", "  wx  ", Json("wx") }, MethodIdCase { "real4", 4.0, Json(4) },
        MethodIdCase { "maxSafe", 9007199254740991LL, Json(9007199254740991LL) }, MethodIdCase { "int0", 0, Json(0) },
        MethodIdCase { "minusOne", -1, std::nullopt }, MethodIdCase { "minusOneText", "-1", std::nullopt },
        MethodIdCase { "minusOneReal", -1.0, std::nullopt }, MethodIdCase { "real45", 4.5, std::nullopt },
        MethodIdCase { "empty", "", std::nullopt }, MethodIdCase { "blank", "   ", std::nullopt },
        MethodIdCase { "text129", std::string(129, 'x'), std::nullopt },
        MethodIdCase { "text128", std::string(128, 'x'), Json(std::string(128, 'x')) }, MethodIdCase { "control", "a\nb", std::nullopt },
        MethodIdCase { "beyondSafe", 9007199254740992LL, std::nullopt }, MethodIdCase { "boolean", true, std::nullopt },
        MethodIdCase { "null", nullptr, std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PaymentMethodTest, FromJsonRaisesAndListsKeepTheServiceOrder)
{
    EXPECT_THROW(PaymentMethod::fromJson(Json { { "name", "x" } }), PaymentMethodFormatError);
    const QList<PaymentMethod> methods = PaymentMethod::listFrom(Json::array({ Json { { "id", 2 }, { "name", "B" }, { "icon", " " } }, "x",
        Json { { "id", -1 } }, Json { { "id", "a" }, { "icon", " https://i/x.png " } } }));
    ASSERT_EQ(methods.size(), 2);
    EXPECT_EQ(methods[0].name, QStringLiteral("B"));
    EXPECT_EQ(methods[0].icon, std::nullopt) << "an empty icon is none";
    EXPECT_EQ(methods[1].icon, QStringLiteral("https://i/x.png"));
    EXPECT_EQ(methods[1].name, QString());
}

Plan planWith(std::initializer_list<std::pair<std::optional<qint64> Plan::*, qint64>> prices, qint64 id = 5)
{
    Plan p;
    p.id = id;
    for (const auto& [field, value] : prices)
        p.*field = value;
    return p;
}

TEST(AvailablePeriodsTest, OrderAndRules)
{
    Plan fixed;
    fixed.id = 1;
    fixed.purchase_mode = QStringLiteral("fixed_shop");
    fixed.month_price = 100;
    fixed.fixed_price = 0;
    EXPECT_EQ(availablePeriods(fixed, std::nullopt, false), QStringList { QStringLiteral("fixed_shop") });
    fixed.fixed_price.reset();
    EXPECT_TRUE(availablePeriods(fixed, std::nullopt, false).isEmpty());

    Plan p = planWith({ { &Plan::month_price, 0 }, { &Plan::year_price, 1000 }, { &Plan::onetime_price, 5 }, { &Plan::quarter_price, 7 } });
    EXPECT_EQ(availablePeriods(p, std::nullopt, true), texts({ "quarter_price", "year_price", "onetime_price" }));
    p.reset_price = 0;
    EXPECT_EQ(availablePeriods(p, 5, true), texts({ "quarter_price", "year_price", "onetime_price", "reset_price" }));
    EXPECT_EQ(availablePeriods(p, 5, false), texts({ "quarter_price", "year_price", "onetime_price" })) << "expired subscription";
    EXPECT_EQ(availablePeriods(p, 6, true).contains(QStringLiteral("reset_price")), false) << "another plan";
    Plan noId = p;
    noId.id = 0;
    EXPECT_FALSE(availablePeriods(noId, 0, true).contains(QStringLiteral("reset_price")));
    EXPECT_TRUE(availablePeriods(Plan(), std::nullopt, true).isEmpty());
}

TEST(PlanFallbackTest, ReadsTheReducedPlanAndRefusesOtherTypes)
{
    const Plan p = planFromJsonFallback(Json { { "id", 9 }, { "name", "Lite" }, { "transfer_enable", 50 }, { "content", "  x " },
        { "two_year_price", 4000 }, { "reset_price", 99.7 }, { "device_limit", "many" } });
    EXPECT_EQ(p.id, 9);
    EXPECT_EQ(p.name, QStringLiteral("Lite"));
    EXPECT_EQ(p.content, QStringLiteral("  x "));
    EXPECT_EQ(p.two_year_price, 4000);
    EXPECT_EQ(p.reset_price, 99);
    EXPECT_EQ(p.device_limit, std::nullopt) << "every other field is absent";
    EXPECT_EQ(planFromJsonFallback(Json::object()).name, QString());
    EXPECT_THROW(planFromJsonFallback(Json { { "month_price", "10" } }), ApiFormatError);
    EXPECT_THROW(planFromJsonFallback(Json { { "name", 3 } }), ApiFormatError);
    EXPECT_THROW(planFromJsonFallback(Json { { "reset_price", "1" } }), ApiFormatError);
}

struct UrlCase {
    const char* name;
    QString text;
    bool accepted;
};

class SafePaymentUrlTest : public ::testing::TestWithParam<UrlCase> { };

TEST_P(SafePaymentUrlTest, AcceptsOnlyHttpsWithAHostAndNoUserInformation)
{
    EXPECT_EQ(safePaymentUrl(GetParam().text).has_value(), GetParam().accepted) << GetParam().text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, SafePaymentUrlTest,
    ::testing::Values(UrlCase { "https", QStringLiteral("https://pay.example/checkout?o=1"), true },
        UrlCase { "upperScheme", QStringLiteral("HTTPS://pay.example/x"), true },
        UrlCase { "mixedScheme", QStringLiteral("HtTpS://pay.example"), true },
        UrlCase { "padded", QStringLiteral("  https://pay.example/x  "), true },
        UrlCase { "loopbackPort", QStringLiteral("https://127.0.0.1:8443/pay/1"), true },
        UrlCase { "http", QStringLiteral("http://pay.example/x"), false },
        UrlCase { "javascript", QStringLiteral("javascript:alert(1)"), false },
        UrlCase { "file", QStringLiteral("file:///etc/passwd"), false }, UrlCase { "relative", QStringLiteral("/pay/1"), false },
        UrlCase { "userInfo", QStringLiteral("https://user@pay.example/x"), false },
        UrlCase { "userAndPassword", QStringLiteral("https://u:p@pay.example/x"), false },
        UrlCase { "emptyUserInfo", QStringLiteral("https://@pay.example/x"), false },
        UrlCase { "noHost", QStringLiteral("https:///x"), false }, UrlCase { "empty", QString(), false },
        UrlCase { "blank", QStringLiteral("   "), false },
        UrlCase { "length4096", QStringLiteral("https://pay.example/") + QString(4096 - 20, QLatin1Char('a')), true },
        UrlCase { "length4097", QStringLiteral("https://pay.example/") + QString(4097 - 20, QLatin1Char('a')), false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanFormatsTest, PlanStoreColumnsSpacingAndCardHeights)
{
    using namespace PlanFormats;
    EXPECT_EQ(planStoreColumns(619), 1);
    EXPECT_EQ(planStoreColumns(620), 2);
    EXPECT_EQ(planStoreColumns(899), 2);
    EXPECT_EQ(planStoreColumns(900), 3);
    EXPECT_EQ(planStoreSpacing(599), 12);
    EXPECT_EQ(planStoreSpacing(600), 16);
    EXPECT_EQ(planStoreCardHeight(1, 0), 228);
    EXPECT_EQ(planStoreCardHeight(2, 0), 240);
    EXPECT_EQ(planStoreCardHeight(3, 0), 240);
    EXPECT_EQ(planStoreCardHeight(1, 1), 240);
    EXPECT_EQ(planStoreCardHeight(2, 3), 308);
    EXPECT_EQ(planStoreCardHeight(3, 12), 580) << "206 + 12 x 34 = 614, capped";
}

TEST(PlanFormatsTest, PriceTransferAndTrafficTexts)
{
    using namespace PlanFormats;
    EXPECT_EQ(priceText(3000), QStringLiteral("30"));
    EXPECT_EQ(priceText(1250), QStringLiteral("12.50"));
    EXPECT_EQ(priceText(0), QStringLiteral("0"));
    EXPECT_EQ(priceText(1), QStringLiteral("0.01"));
    EXPECT_EQ(transferText(0), QStringLiteral("0 B"));
    EXPECT_EQ(transferText(100), QStringLiteral("100 GB"));
    EXPECT_EQ(transferText(1023), QStringLiteral("1023 GB"));
    EXPECT_EQ(transferText(1024), QStringLiteral("1 TB"));
    EXPECT_EQ(transferText(1536), QStringLiteral("1.5 TB"));
    EXPECT_EQ(trafficText(2048.4), QStringLiteral("2 TB"));
    EXPECT_EQ(trafficText(0.5), QStringLiteral("512 MB"));
    EXPECT_EQ(trafficText(0), QStringLiteral("0 B"));
    EXPECT_EQ(trafficText(1), QStringLiteral("1 GB"));
    EXPECT_EQ(trafficText(99.96), QStringLiteral("100 GB"));
    // The plan's allowance and its use read alike: "100 GB" beside "100 GB", not "100.0GB".
    EXPECT_EQ(trafficText(100), transferText(100));
    EXPECT_EQ(formatOrderAmount(Json(1500)), QStringLiteral("15.00"));
    EXPECT_EQ(formatOrderAmount(Json(0)), QStringLiteral("0.00"));
    EXPECT_EQ(formatOrderAmount(Json("990")), QStringLiteral("9.90"));
    EXPECT_EQ(formatOrderAmount(Json("abc")), QStringLiteral("--"));
    EXPECT_EQ(formatOrderAmount(Json(-5)), QStringLiteral("--"));
    EXPECT_EQ(formatOrderAmount(Json()), QStringLiteral("--"));
}

TEST(PlanFormatsTest, HeadlinePriceAndCardFeatures)
{
    Plan onlyOnce;
    onlyOnce.onetime_price = 9900;
    EXPECT_EQ(headlinePrice(onlyOnce).period, QStringLiteral("onetime_price"));
    EXPECT_EQ(headlinePrice(onlyOnce).cents, 9900);
    EXPECT_EQ(headlinePrice(Plan()).period, QStringLiteral("month_price"));
    EXPECT_EQ(headlinePrice(Plan()).cents, 0);

    Plan p;
    p.content = QStringLiteral("<p>Fast</p><br/>Stable;✓ Unlimited;30 days");
    p.expire_days = 30;
    p.device_limit = 3;
    p.speed_limit_mbps = 100;
    EXPECT_EQ(PlanFormats::planCardFeatures(p, QStringLiteral(" days"), QStringLiteral(" devices"), QStringLiteral("Speed Limit")),
        texts({ "Fast", "Stable", "Unlimited", "30 days", "3 devices", "Speed Limit: 100 Mbps" }));
}

TEST(PlanFormatsTest, OrderTimesAndPeriods)
{
    using namespace PlanFormats;
    EXPECT_EQ(formatOrderTime(Json()), QStringLiteral("--"));
    const qint64 seconds = 1700000000;
    EXPECT_EQ(
        formatOrderTime(Json(seconds)), QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    EXPECT_EQ(formatOrderTime(Json("2024-03-05T07:08:09+08:00")), QStringLiteral("2024-03-05 07:08")) << "no zone conversion";
    EXPECT_EQ(formatOrderTime(Json("2024-03-05T23:59:00Z")), QStringLiteral("2024-03-05 23:59"));
    EXPECT_EQ(formatOrderTime(Json("yesterday")), QStringLiteral("yesterday"));
    EXPECT_EQ(orderPeriodLabel(Json(" Month ")), PeriodRole::monthly);
    EXPECT_EQ(orderPeriodLabel(Json("one_time")), PeriodRole::oneTime);
    EXPECT_EQ(orderPeriodLabel(Json("reset_price")), PeriodRole::reset);
    EXPECT_EQ(orderPeriodLabel(Json("weekly")), PeriodRole::none);
    EXPECT_EQ(orderPeriodLabel(Json(3)), PeriodRole::none);
}

} // namespace
