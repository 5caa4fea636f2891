// The time texts of the rule screens.

#include "app/presenters/rules/rule_detail_formats.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace {

TEST(RuleDetailFormats, TimesInLocalTimeAndADashBelowOne)
{
    EXPECT_EQ(formatRuleTime(0), QStringLiteral("—"));
    EXPECT_EQ(formatRuleTime(-5), QStringLiteral("—"));
    const QDateTime local(QDate(2026, 3, 4), QTime(5, 7));
    EXPECT_EQ(formatRuleTime(local.toSecsSinceEpoch()), QStringLiteral("2026-03-04 05:07"));
}

} // namespace
