// The preview record as read from the service's reply, the action mode it implies, the short
// numbers of the rule screens and the wording of the service's refusals.

#include "app/api/api_exception.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_count_format.h"
#include "app/routing/rule_sets/rule_subscription_preview.h"
#include "app/routing/rule_sets/rule_subscription_user_message.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

RuleSubscriptionPreview ruleSubscriptionPreviewTestRead(const char* json)
{
    return RuleSubscriptionPreview::fromJson(Json::parse(json));
}

TEST(RuleSubscriptionPreviewTest, FieldsAreReadWithTheirFallbacks)
{
    const RuleSubscriptionPreview full
        = ruleSubscriptionPreviewTestRead(R"({"preview_id":"  pv-1 ","format":"Surge","source_format":"autoproxy",
        "total_entries":12.9,"size_bytes":2048,"truncated":true,"recommended_default_action":"BLOCK",
        "action_breakdown":{"direct":1,"proxy":2,"block":3,"unspecified":6}})");
    EXPECT_EQ(full.previewId, QStringLiteral("pv-1"));
    EXPECT_EQ(full.format, RuleSubscriptionFormat::surge);
    EXPECT_EQ(full.totalEntries, 12);
    EXPECT_EQ(full.sizeBytes, 2048);
    EXPECT_TRUE(full.truncated);
    EXPECT_EQ(full.recommendedDefaultAction, std::optional(RuleSubscriptionAction::reject));
    EXPECT_EQ(full.actionBreakdown, (RuleActionBreakdown { 1, 2, 3, 6 }));

    EXPECT_EQ(ruleSubscriptionPreviewTestRead(R"({"source_format":"autoproxy"})").format, RuleSubscriptionFormat::autoproxy);
    EXPECT_EQ(ruleSubscriptionPreviewTestRead(R"({"format":"yaml-ish"})").format, RuleSubscriptionFormat::unknown);

    const RuleSubscriptionPreview empty = ruleSubscriptionPreviewTestRead("{}");
    EXPECT_EQ(empty.previewId, QString());
    EXPECT_EQ(empty.format, RuleSubscriptionFormat::unknown);
    EXPECT_EQ(empty.totalEntries, 0);
    EXPECT_EQ(empty.sizeBytes, 0);
    EXPECT_FALSE(empty.truncated);
    EXPECT_EQ(empty.actionBreakdown, RuleActionBreakdown {});
    EXPECT_EQ(empty.recommendedDefaultAction, std::nullopt);

    EXPECT_EQ(ruleSubscriptionPreviewTestRead(R"({"recommended_default_action":""})").recommendedDefaultAction, std::nullopt);
    EXPECT_EQ(ruleSubscriptionPreviewTestRead(R"({"recommended_default_action":"reject"})").recommendedDefaultAction,
        std::optional(RuleSubscriptionAction::reject));
    EXPECT_EQ(ruleSubscriptionPreviewTestRead(R"({"recommended_default_action":"sideways"})").recommendedDefaultAction,
        std::optional(RuleSubscriptionAction::direct));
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
        = { { 0, "0 B" }, { 1023, "1023 B" }, { 1024, "1 KB" }, { 1536, "1.5 KB" }, { 1048575, "1024 KB" }, { 1048576, "1 MB" },
              { 5 * 1048576 + 5242, "5 MB" }, { 5 * 1048576 + 5243, "5.01 MB" }, { 10485760, "10 MB" } };
    for (const auto& [n, text] : sizes)
        EXPECT_EQ(formatRuleSize(n), QLatin1String(text)) << n;
}

TEST(RuleSubscriptionUserMessageTest, TheRefusalCodesAreNamedAndOthersAreNot)
{
    EXPECT_EQ(ruleSubscriptionRefusal(4201), RuleSubscriptionRefusal::badUrl);
    EXPECT_EQ(ruleSubscriptionRefusal(4205), RuleSubscriptionRefusal::unparsable);
    EXPECT_EQ(ruleSubscriptionRefusal(4208), RuleSubscriptionRefusal::limitReached);
    EXPECT_EQ(ruleSubscriptionRefusal(4213), RuleSubscriptionRefusal::tooFrequent);
    EXPECT_EQ(ruleSubscriptionRefusal(4200), std::nullopt);
    EXPECT_EQ(ruleSubscriptionRefusal(4214), std::nullopt);
    EXPECT_EQ(ruleSubscriptionRefusal(1004), std::nullopt);
}

TEST(RuleSubscriptionUserMessageTest, AnOperationIsUnsupportedForCode1004OrTheServicesWordingOfIt)
{
    const auto api
        = [](qint64 code, const QString& message) { return std::make_exception_ptr(ApiException(EncryptedHttpException(message, code))); };
    const std::pair<std::exception_ptr, bool> cases[] = {
        { std::make_exception_ptr(EncryptedHttpException(QStringLiteral("x"), 1004)), true },
        { std::make_exception_ptr(EncryptedHttpException(QStringLiteral("未知的 Action (1004)"), 1003)), false },
        { api(1004, QStringLiteral("x")), true },
        { api(4001, QStringLiteral("未知的 Action: user.preview_rule_subscription")), true },
        { api(4001, QStringLiteral("query failed (1004)")), false },
        // A refusal the client words keeps the service's message apart from its own lead.
        { std::make_exception_ptr(ApiException(EncryptedHttpException(QStringLiteral("too many requests: 未知的 Action"), 2003, {},
              EncryptedHttpProblem::tooFrequent, QStringLiteral("未知的 Action")))),
            true },
        { std::make_exception_ptr(std::runtime_error("未知的 Action: user.preview_rule_subscription")), true },
        { std::make_exception_ptr(std::runtime_error("query failed (1004)")), true },
        { std::make_exception_ptr(std::runtime_error("query failed (10040)")), false },
        // The client's own errors are never read for the code or the wording.
        { std::make_exception_ptr(RuleFormatError(QStringLiteral("未知的 Action (1004)"))), false },
        { std::make_exception_ptr(RuleSubscriptionException(4205, QStringLiteral("bad"))), false },
        { nullptr, false },
    };
    int i = 0;
    for (const auto& [error, unsupported] : cases)
        EXPECT_EQ(isRuleOperationUnsupported(error), unsupported) << "case " << i++;
}

} // namespace
