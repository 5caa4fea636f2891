// The latency read from real ping outputs of Linux (iputils) and Windows (English, Chinese,
// and Chinese output decoded in the wrong code page), kept as files beside this test.

#include "app/presenters/tools/ping_latency.h"
#include "tests/support/case_names.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

namespace {

struct Case {
    const char* name;
    const char* file;
    std::optional<QString> latency;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }
};

QString output(const char* file)
{
    QFile f(QDir(QStringLiteral(PING_OUTPUTS_DIR)).filePath(QString::fromLatin1(file)));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file;
    return QString::fromUtf8(f.readAll());
}

class PingLatencyTest : public ::testing::TestWithParam<Case> { };

TEST_P(PingLatencyTest, ReadsTheFirstReplyElseTheAverage)
{
    EXPECT_EQ(parsePingLatency(output(GetParam().file)), GetParam().latency);
}

INSTANTIATE_TEST_SUITE_P(Outputs, PingLatencyTest,
    ::testing::Values(Case { "linux_reply", "linux_reply.txt", QStringLiteral("0.033 ms") },
        // The statistics line's "time 3075ms" is how long ping ran, not an answer.
        Case { "linux_all_lost", "linux_all_lost.txt", std::nullopt }, Case { "linux_unreachable", "linux_unreachable.txt", std::nullopt },
        Case { "linux_unknown_host", "linux_unknown_host.txt", std::nullopt },
        // The first reply's time, not the average of 22 ms.
        Case { "windows_en_reply", "windows_en_reply.txt", QStringLiteral("23 ms") },
        Case { "windows_en_below_1ms", "windows_en_below_1ms.txt", QStringLiteral("1 ms") },
        Case { "windows_en_timed_out", "windows_en_timed_out.txt", std::nullopt },
        // Correctly decoded Chinese reply lines carry no English word: the average serves.
        Case { "windows_zh_reply", "windows_zh_reply.txt", QStringLiteral("22 ms") },
        Case { "windows_zh_misdecoded", "windows_zh_misdecoded.txt", QStringLiteral("23 ms") },
        Case { "windows_zh_below_1ms_misdecoded", "windows_zh_below_1ms_misdecoded.txt", QStringLiteral("1 ms") }),
    nameFromParam);

TEST(PingLatencyTextTest, MatchesWithoutRegardToCaseAndNeedsMilliseconds)
{
    EXPECT_EQ(parsePingLatency(QStringLiteral("Reply from 1.1.1.1: bytes=32 TIME=7ms TTL=57")), QStringLiteral("7 ms"));
    EXPECT_EQ(parsePingLatency(QStringLiteral("    Minimum = 5ms, Maximum = 9ms, AVERAGE = 6ms")), QStringLiteral("6 ms"));
    EXPECT_EQ(parsePingLatency(QStringLiteral("time=12 s")), std::nullopt);
    EXPECT_EQ(parsePingLatency(QString()), std::nullopt);
}

} // namespace
