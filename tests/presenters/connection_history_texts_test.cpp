// The connection history's derived texts.

#include "app/presenters/connection_history_texts.h"

#include <gtest/gtest.h>

namespace {

ConnectionHistoryEntry entry()
{
    ConnectionHistoryEntry e;
    e.endedAt = QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9));
    e.nodeName = QStringLiteral("Tokyo 1");
    e.uploadMb = 0.5;
    e.downloadMb = 12.5;
    return e;
}

TEST(ConnectionHistoryTextsTest, SizesDatesAndDurations)
{
    struct Size {
        double mb;
        const char* text;
    } sizes[] = { { 0.5, "512 KB" }, { 1536, "1.5 GB" }, { 0, "0 B" }, { -3, "0 B" }, { 12.5, "12.5 MB" }, { 1024, "1 GB" },
        // 9.375 MiB as recorded; a trace of traffic is bytes, not "0 KB" beside a "0 MB".
        { 9.375, "9.38 MB" }, { 0.0001, "105 B" } };
    for (const Size& s : sizes)
        EXPECT_EQ(ConnectionHistoryTexts::sizeText(s.mb), QString::fromLatin1(s.text)) << s.mb;
    EXPECT_EQ(ConnectionHistoryTexts::durationText(3725), QStringLiteral("1h 2m 5s"));
    EXPECT_EQ(ConnectionHistoryTexts::durationText(59), QStringLiteral("59s"));
    EXPECT_EQ(ConnectionHistoryTexts::durationText(125), QStringLiteral("2m 5s"));
    EXPECT_EQ(ConnectionHistoryTexts::dateText(entry()), QStringLiteral("2026-05-06 07:08"));
}

TEST(ConnectionHistoryTextsTest, TheSessionLogShowsOnlyWhatIsSet)
{
    ConnectionHistoryEntry bare = entry();
    EXPECT_EQ(ConnectionHistoryTexts::sessionLogText(bare),
        QStringLiteral("[2026-05-06 07:08] Session started\n  Node: Tokyo 1\n  Upload: 512 KB\n  Download: 12.5 MB\n"
                       "  Total: 13 MB\n[2026-05-06 07:08] Session ended"));
    ConnectionHistoryEntry full = entry();
    full.server = QStringLiteral("jp1.example");
    full.protocol = QStringLiteral("vless");
    full.network = QStringLiteral("ws");
    full.durationSeconds = 3725;
    const QStringList lines = ConnectionHistoryTexts::sessionLogText(full).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 10);
    EXPECT_EQ(lines[2], QStringLiteral("  Server: jp1.example:0")) << "a missing port shows as 0";
    EXPECT_EQ(lines[5], QStringLiteral("  Duration: 1h 2m 5s"));
}

TEST(ConnectionHistoryTextsTest, AccessedDomainsSkipEmptyDestinationsAndTimeOnlyWhenKnown)
{
    ConnectionHistoryEntry e = entry();
    const qint64 ts = QDateTime(QDate(2026, 5, 6), QTime(7, 1, 2)).toSecsSinceEpoch();
    e.accessLog = QList<Json> { Json { { "dest", "a.example:443" }, { "out", "proxy" }, { "ts", ts } },
        Json { { "dest", "" }, { "out", "x" } }, Json { { "dest", "b.example:80" } } };
    EXPECT_EQ(ConnectionHistoryTexts::accessedDomainsText(e), QStringLiteral("[07:01:02] a.example:443 -> proxy\nb.example:80 ->"));
    EXPECT_TRUE(ConnectionHistoryTexts::fullText(e).endsWith(
        QStringLiteral("Session ended\n\n--- Accessed Domains ---\n[07:01:02] a.example:443 -> proxy\nb.example:80 ->")));
    EXPECT_EQ(ConnectionHistoryTexts::fullText(entry()), ConnectionHistoryTexts::sessionLogText(entry()));
}

} // namespace
