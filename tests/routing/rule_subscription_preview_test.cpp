// The preview record as read from the service's reply, the action mode it implies, the short
// numbers of the rule screens and the wording of the service's refusals.

#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_count_format.h"
#include "app/routing/rule_sets/rule_subscription_preview.h"
#include "app/routing/rule_sets/rule_subscription_user_message.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

RuleSubscriptionPreview read(const char* json)
{
    return RuleSubscriptionPreview::fromJson(Json::parse(json));
}

TEST(RuleSubscriptionPreviewTest, FieldsAreReadWithTheirFallbacks)
{
    const RuleSubscriptionPreview full = read(R"({"preview_id":"  pv-1 ","format":"Surge","source_format":"autoproxy",
        "total_entries":12.9,"size_bytes":2048,"truncated":true,"recommended_default_action":"BLOCK",
        "action_breakdown":{"direct":1,"proxy":2,"block":3,"unspecified":6}})");
    EXPECT_EQ(full.previewId, QStringLiteral("pv-1"));
    EXPECT_EQ(full.format, RuleSubscriptionFormat::surge);
    EXPECT_EQ(full.totalEntries, 12);
    EXPECT_EQ(full.sizeBytes, 2048);
    EXPECT_TRUE(full.truncated);
    EXPECT_EQ(full.recommendedDefaultAction, std::optional(RuleSubscriptionAction::reject));
    EXPECT_EQ(full.actionBreakdown, (RuleActionBreakdown { 1, 2, 3, 6 }));

    EXPECT_EQ(read(R"({"source_format":"autoproxy"})").format, RuleSubscriptionFormat::autoproxy);
    EXPECT_EQ(read(R"({"format":"yaml-ish"})").format, RuleSubscriptionFormat::unknown);

    const RuleSubscriptionPreview empty = read("{}");
    EXPECT_EQ(empty.previewId, QString());
    EXPECT_EQ(empty.format, RuleSubscriptionFormat::unknown);
    EXPECT_EQ(empty.totalEntries, 0);
    EXPECT_EQ(empty.sizeBytes, 0);
    EXPECT_FALSE(empty.truncated);
    EXPECT_EQ(empty.actionBreakdown, RuleActionBreakdown {});
    EXPECT_EQ(empty.recommendedDefaultAction, std::nullopt);

    EXPECT_EQ(read(R"({"recommended_default_action":""})").recommendedDefaultAction, std::nullopt);
    EXPECT_EQ(read(R"({"recommended_default_action":"reject"})").recommendedDefaultAction, std::optional(RuleSubscriptionAction::reject));
    EXPECT_EQ(read(R"({"recommended_default_action":"sideways"})").recommendedDefaultAction, std::optional(RuleSubscriptionAction::direct));
    EXPECT_THROW(RuleSubscriptionPreview::fromJson(Json::array()), RuleFormatError);
}

TEST(RuleSubscriptionPreviewTest, TheUnspecifiedCountDecidesTheActionMode)
{
    struct Case {
        int unspecified;
        int total;
        PreviewActionMode mode;
    } cases[] = {
        { 0, 10, PreviewActionMode::allHaveActions },
        { 0, 0, PreviewActionMode::allHaveActions },
        { 10, 10, PreviewActionMode::allNeedDefault },
        { 3, 10, PreviewActionMode::mixed },
        { 11, 10, PreviewActionMode::mixed },
    };
    for (const Case& c : cases) {
        RuleSubscriptionPreview p;
        p.totalEntries = c.total;
        p.actionBreakdown.unspecified = c.unspecified;
        EXPECT_EQ(p.actionMode(), c.mode) << c.unspecified << "/" << c.total;
    }
}

TEST(RuleCountFormatTest, CountsAndSizesAreShortened)
{
    const std::pair<qint64, const char*> counts[] = { { 0, "0" }, { 999, "999" }, { 1000, "1.0k" }, { 1234, "1.2k" }, { 1500, "1.5k" },
        { 999999, "1000.0k" }, { 1000000, "1.00M" }, { 2345678, "2.35M" }, { 2500000, "2.50M" } };
    for (const auto& [n, text] : counts)
        EXPECT_EQ(formatCompactCount(n), QLatin1String(text)) << n;
    const std::pair<qint64, const char*> sizes[]
        = { { 0, "0 B" }, { 1023, "1023 B" }, { 1024, "1.0 KB" }, { 1536, "1.5 KB" }, { 1048575, "1024.0 KB" }, { 1048576, "1.00 MB" },
              { 5 * 1048576 + 5242, "5.00 MB" }, { 5 * 1048576 + 5243, "5.01 MB" }, { 10485760, "10.00 MB" } };
    for (const auto& [n, text] : sizes)
        EXPECT_EQ(formatRuleSize(n), QLatin1String(text)) << n;
}

TEST(RuleSubscriptionUserMessageTest, EachRefusalCodeHasItsText)
{
    const std::pair<int, const char*> cases[] = {
        { 4201, "URL 格式错误,请检查" },
        { 4202, "URL 指向不允许的地址" },
        { 4203, "无法连接到规则源,稍后再试" },
        { 4204, "规则源返回错误" },
        { 4205, "无法解析,请确认是规则集格式" },
        { 4206, "规则集太大(限 10 MB)" },
        { 4207, "规则太多,已截断到 200,000 条" },
        { 4208, "已达上限,请先停用或删除再添加" },
        { 4209, "此 URL 不允许添加" },
        { 4210, "预览已过期,请重新解析" },
        { 4211, "此默认规则组不存在" },
        { 4212, "包含当前客户端不支持的规则类型，未导入以避免改变分流语义" },
        { 4213, "操作过于频繁，请稍后重试" },
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(ruleSubscriptionUserMessage(RuleSubscriptionException(code, QStringLiteral("service words"))), QString::fromUtf8(text))
            << code;
    EXPECT_EQ(ruleSubscriptionUserMessage(RuleSubscriptionException(4250, QStringLiteral("自定义"))), QStringLiteral("自定义"));
    EXPECT_EQ(ruleSubscriptionUserMessage(RuleSubscriptionException(4250, QStringLiteral("  "))), QStringLiteral("未知错误(4250)"));
}

TEST(RuleSubscriptionUserMessageTest, AnOperationIsUnsupportedOnlyForCode1004OrItsText)
{
    const std::pair<std::exception_ptr, bool> cases[] = {
        { std::make_exception_ptr(EncryptedHttpException(QStringLiteral("x"), 1004)), true },
        { std::make_exception_ptr(EncryptedHttpException(QStringLiteral("未知的 Action (1004)"), 1003)), false },
        { std::make_exception_ptr(std::runtime_error("未知的 Action: user.preview_rule_subscription")), true },
        { std::make_exception_ptr(std::runtime_error("query failed (1004)")), true },
        { std::make_exception_ptr(std::runtime_error("query failed (10040)")), false },
        { std::make_exception_ptr(RuleSubscriptionException(4205, QStringLiteral("bad"))), false },
        { nullptr, false },
    };
    int i = 0;
    for (const auto& [error, unsupported] : cases)
        EXPECT_EQ(isRuleOperationUnsupported(error), unsupported) << "case " << i++;
}

} // namespace
