#include "app/log/breadcrumbs.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class BreadcrumbsTest : public VirtualTimeTest {
protected:
    BreadcrumbsTest() { clock().setWallTime(QDateTime::fromString(QStringLiteral("2026-01-02T03:04:05Z"), Qt::ISODate)); }
    Breadcrumbs trail;
};

TEST_F(BreadcrumbsTest, KeepsTheLastFifty)
{
    for (int i = 0; i < 51; ++i)
        trail.add(QStringLiteral("state"), QString::number(i));
    ASSERT_EQ(trail.items().size(), 50);
    EXPECT_EQ(trail.items().first().message, QStringLiteral("1"));
    EXPECT_EQ(trail.items().last().message, QStringLiteral("50"));
}

TEST_F(BreadcrumbsTest, FormatKeepsTheOldestLinesWithinTheLimit)
{
    EXPECT_EQ(trail.format(), QString());
    trail.add(QStringLiteral("navigation"), QStringLiteral("home"));
    advance(61s);
    trail.recordError(QStringLiteral("boom"));
    EXPECT_EQ(trail.format(), QStringLiteral("03:04:05 [navigation] home\n03:05:06 [error] boom\n"));

    Breadcrumbs full;
    for (int i = 0; i < 50; ++i)
        full.recordState(QString(100, QChar(u'a' + i % 26)));
    const QString text = full.format();
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 17);
    EXPECT_EQ(text.size(), 17 * 118);
    EXPECT_TRUE(lines.first().endsWith(QString(100, QLatin1Char('a'))));
}

TEST_F(BreadcrumbsTest, ShorthandsAndJsonForm)
{
    trail.recordState(QStringLiteral("s"));
    trail.recordUserAction(QStringLiteral("u"));
    trail.recordNetwork(QStringLiteral("n"));
    trail.recordError(QStringLiteral("e"));
    trail.add(QStringLiteral("tunnel"), QStringLiteral("w"), BreadcrumbLevel::warning);
    QStringList seen;
    for (const Breadcrumb& b : trail.items())
        seen << b.category + QLatin1Char('/') + breadcrumbLevelName(b.level);
    EXPECT_EQ(seen,
        (QStringList { QStringLiteral("state/info"), QStringLiteral("user_action/info"), QStringLiteral("network/info"),
            QStringLiteral("error/error"), QStringLiteral("tunnel/warning") }));
    EXPECT_EQ(compactJsonStd(trail.items()[0].toJson()), R"({"t":1767323045,"c":"state","m":"s"})");
    EXPECT_EQ(compactJsonStd(trail.items()[4].toJson()), R"({"t":1767323045,"c":"tunnel","m":"w","l":"warning"})");
}

} // namespace
