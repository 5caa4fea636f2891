// The count, size and time texts of the rule screens.

#include "app/pages/rules/detail/rule_detail_formats.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace {

TEST(RuleDetailFormats, CompactCounts)
{
    const std::pair<qint64, const char*> cases[] = { { 0, "0" }, { 999, "999" }, { 1000, "1.0k" }, { 1500, "1.5k" }, { 999999, "1000.0k" },
        { 1000000, "1.00M" }, { 2500000, "2.50M" } };
    for (const auto& [n, text] : cases)
        EXPECT_EQ(formatCompactCount(n), QString::fromLatin1(text)) << n;
}

TEST(RuleDetailFormats, BlobSizes)
{
    const std::pair<qint64, const char*> cases[] = { { 1, "1 B" }, { 1023, "1023 B" }, { 1024, "1.0 KB" }, { 1536, "1.5 KB" },
        { 1048575, "1024.0 KB" }, { 1048576, "1.00 MB" }, { 5 * 1048576 + 5242, "5.00 MB" }, { 5 * 1048576 + 5243, "5.01 MB" } };
    for (const auto& [n, text] : cases)
        EXPECT_EQ(formatPreviewSize(n), QString::fromLatin1(text)) << n;
}

TEST(RuleDetailFormats, TimesInLocalTimeAndADashBelowOne)
{
    EXPECT_EQ(formatRuleTime(0), QStringLiteral("—"));
    EXPECT_EQ(formatRuleTime(-5), QStringLiteral("—"));
    const QDateTime local(QDate(2026, 3, 4), QTime(5, 7));
    EXPECT_EQ(formatRuleTime(local.toSecsSinceEpoch()), QStringLiteral("2026-03-04 05:07"));
}

} // namespace
