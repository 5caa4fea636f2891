// Ping through the system's program (its arguments, the 12 s limit that kills it) and the
// TCP/443 fallback with its report, and the TCP ping's three connects, in virtual time.

#include "app/presenters/tools/ping_tool.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_host_lookup.h"
#include "tests/support/fake_process_launcher.h"
#include "tests/support/fixtures.h"
#include "tests/support/refused_port.h"

#include <gtest/gtest.h>

#include <QTcpServer>

using namespace std::chrono_literals;

namespace {

const QByteArray kLinuxReply = "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
                               "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.047 ms\n\n"
                               "--- 127.0.0.1 ping statistics ---\n"
                               "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n";

QCoro::Task<TcpProbeResult> answered(TcpProbeResult result)
{
    co_return result;
}

class PingToolTest : public VirtualTimeTest {
protected:
    PingToolTest() { lookup.answers[QStringLiteral("blocked.example")] = { QStringLiteral("203.0.113.9"), QStringLiteral("2001:db8::9") }; }

    PingTool tool()
    {
        return PingTool({ &launcher, &lookup,
            [this](QString host, int port) {
                probes << host + QLatin1Char(':') + QString::number(port);
                probeTimes << clock().monotonicNow();
                return answered(
                    answers.isEmpty() ? TcpProbeResult { false, 4000, QStringLiteral("Connection refused") } : answers.takeFirst());
            },
            &clock() });
    }
    PingTool::Outcome ping(const QString& target, std::function<bool()> stop = {})
    {
        PingTool t = tool();
        return awaitVirtual(clock(),
            t.ping(
                target, [this](const QString& report) { reports << report; }, std::move(stop)));
    }

    FakeProcessLauncher launcher;
    FakeHostLookup lookup;
    QList<TcpProbeResult> answers;
    QStringList probes;
    QList<Duration> probeTimes;
    QStringList reports;
};

TEST_F(PingToolTest, RunsPingWithLinuxArgumentsAfterTheEndOfOptionsAndReadsItsLatency)
{
    launcher.reply(QStringLiteral("ping"), FakeProcessReply { 0, kLinuxReply, {} });
    const PingTool::Outcome outcome = ping(QStringLiteral("127.0.0.1"));
    EXPECT_EQ(outcome.kind, PingTool::Outcome::Kind::latency);
    EXPECT_EQ(outcome.latency, QStringLiteral("0.047 ms"));
    ASSERT_EQ(launcher.started().size(), 1);
    const ProcessCommand& run = launcher.started()[0]->entry;
    EXPECT_EQ(run.arguments,
        (QStringList { QStringLiteral("-n"), QStringLiteral("-c"), QStringLiteral("4"), QStringLiteral("-W"), QStringLiteral("2"),
            QStringLiteral("--"), QStringLiteral("127.0.0.1") }));
    EXPECT_EQ(run.environment.value(QStringLiteral("LC_ALL")), QStringLiteral("C"));
    EXPECT_TRUE(probes.isEmpty());
}

TEST_F(PingToolTest, ATargetThatLooksLikeAnOptionIsRefusedBeforeAnythingRuns)
{
    EXPECT_EQ(PingTool::checkTarget(QStringLiteral("-f")), PingTool::TargetCheck::option);
    EXPECT_EQ(PingTool::checkTarget(QStringLiteral("-s 65000")), PingTool::TargetCheck::option);
    EXPECT_EQ(PingTool::checkTarget(QString()), PingTool::TargetCheck::empty);
    EXPECT_EQ(PingTool::checkTarget(QStringLiteral("host-1.example")), PingTool::TargetCheck::ok);
    const PingTool::Outcome outcome = ping(QStringLiteral("-f"));
    EXPECT_EQ(outcome.kind, PingTool::Outcome::Kind::failed);
    EXPECT_TRUE(launcher.started().isEmpty());
    EXPECT_TRUE(probes.isEmpty());
}

TEST_F(PingToolTest, APingStillRunningAfterTwelveSecondsIsKilledAndTheFallbackAnswers)
{
    launcher.reply(QStringLiteral("ping"), FakeProcessReply::hanging());
    answers = { { true, 31, QStringLiteral("ok") }, { true, 12, QStringLiteral("ok") }, { true, 20, QStringLiteral("ok") },
        { true, 15, QStringLiteral("ok") } };
    PingTool t = tool();
    const Future<PingTool::Outcome> running = toFuture(t.ping(QStringLiteral("blocked.example"), {}, {}));
    advance(11999ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(launcher.started()[0]->kills, 0);
    EXPECT_TRUE(probes.isEmpty());
    advance(1ms);
    ASSERT_TRUE(runUntilReady(clock(), running));
    EXPECT_EQ(launcher.started()[0]->kills, 1) << "the run is ended, not left behind";
    const PingTool::Outcome outcome = running.result();
    EXPECT_EQ(outcome.kind, PingTool::Outcome::Kind::report);
    EXPECT_EQ(outcome.text,
        QStringLiteral("PING blocked.example (203.0.113.9): TCP/443\n"
                       "tcp_seq=0: time=31 ms\n"
                       "tcp_seq=1: time=12 ms\n"
                       "tcp_seq=2: time=20 ms\n"
                       "tcp_seq=3: time=15 ms\n"
                       "--- blocked.example ping statistics ---\n"
                       "4 packets transmitted, 4 received, 0% packet loss\n"
                       "rtt min/avg/max = 12/19.5/31 ms"));
    EXPECT_EQ(probes, QStringList(4, QStringLiteral("blocked.example:443"))) << "the name as typed, not the address";
    ASSERT_EQ(probeTimes.size(), 4);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(probeTimes[i] - probeTimes[i - 1], 500ms);
}

TEST_F(PingToolTest, TheFallbackReportGrowsLineByLineAndCountsTheLoss)
{
    struct Case {
        const char* name;
        QList<TcpProbeResult> answers;
        QString tail;
    };
    const TcpProbeResult refused { false, 3, QStringLiteral("Connection refused") };
    const Case cases[] = {
        { "unreachable", { refused, refused, refused, refused },
            QStringLiteral("tcp_seq=0: timeout\ntcp_seq=1: timeout\ntcp_seq=2: timeout\ntcp_seq=3: timeout\n"
                           "--- unknown.example ping statistics ---\n4 packets transmitted, 0 received, 100% packet loss") },
        { "half", { { true, 8, QStringLiteral("ok") }, refused, refused, { true, 4, QStringLiteral("ok") } },
            QStringLiteral("tcp_seq=0: time=8 ms\ntcp_seq=1: timeout\ntcp_seq=2: timeout\ntcp_seq=3: time=4 ms\n"
                           "--- unknown.example ping statistics ---\n4 packets transmitted, 2 received, 50% packet loss\n"
                           "rtt min/avg/max = 4/6.0/8 ms") },
    };
    // No ping program at all, and a name that does not resolve: the report names it as typed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answers = c.answers;
        reports.clear();
        const PingTool::Outcome outcome = ping(QStringLiteral("unknown.example"));
        EXPECT_EQ(outcome.kind, PingTool::Outcome::Kind::report);
        EXPECT_EQ(outcome.text, QStringLiteral("PING unknown.example (unknown.example): TCP/443\n") + c.tail);
        ASSERT_EQ(reports.size(), 4);
        EXPECT_EQ(reports[0].count(QLatin1Char('\n')), 1);
        EXPECT_EQ(reports[3].count(QLatin1Char('\n')), 4);
    }
}

TEST_F(PingToolTest, AnOutputWithoutATimeAlsoLeadsToTheFallback)
{
    launcher.reply(QStringLiteral("ping"),
        FakeProcessReply { 1,
            "PING 10.255.255.1 (10.255.255.1) 56(84) bytes of data.\n\n--- 10.255.255.1 ping statistics ---\n"
            "4 packets transmitted, 0 received, 100% packet loss, time 3075ms\n",
            {} });
    const PingTool::Outcome outcome = ping(QStringLiteral("10.255.255.1"));
    EXPECT_EQ(outcome.kind, PingTool::Outcome::Kind::report);
    EXPECT_EQ(probes.size(), 4);
}

TEST_F(PingToolTest, LeavingThePageStopsTheFallbackAndTheTcpPing)
{
    int asked = 0;
    const auto stopAfterOne = [&asked] { return ++asked > 1; };
    EXPECT_EQ(ping(QStringLiteral("unknown.example"), stopAfterOne).kind, PingTool::Outcome::Kind::stopped);
    EXPECT_EQ(probes.size(), 1);

    probes.clear();
    asked = 0;
    PingTool t = tool();
    const PingTool::TcpingOutcome outcome = awaitVirtual(clock(), t.tcping(QStringLiteral("host.example"), 8443, stopAfterOne));
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(probes, QStringList { QStringLiteral("host.example:8443") });
}

TEST_F(PingToolTest, TcpingMakesThreeConnectsWithoutPauseAndKeepsTimesAndErrors)
{
    answers = { { true, 30, QStringLiteral("ok") }, { false, 4000, QStringLiteral("Connection timed out") },
        { true, 10, QStringLiteral("ok") } };
    PingTool t = tool();
    const PingTool::TcpingOutcome outcome = awaitVirtual(clock(), t.tcping(QStringLiteral("host.example"), 8443, {}));
    EXPECT_EQ(outcome.times, (QList<int> { 10, 30 }));
    EXPECT_EQ(outcome.errors, QStringList { QStringLiteral("Connection timed out") });
    EXPECT_EQ(probeTimes.first(), probeTimes.last());
    EXPECT_DOUBLE_EQ(meanMs(outcome.times), 20.0);
}

TEST_F(PingToolTest, PortsAreDecimalNumbersFromOneTo65535)
{
    const std::pair<const char*, std::optional<int>> cases[] = { { "443", 443 }, { "1", 1 }, { "65535", 65535 }, { "0", std::nullopt },
        { "65536", std::nullopt }, { "ab", std::nullopt }, { "", std::nullopt }, { "-1", std::nullopt }, { "0x50", std::nullopt } };
    for (const auto& [text, port] : cases)
        EXPECT_EQ(PingTool::parsePort(QString::fromLatin1(text)), port) << text;
}

TEST(TcpConnectProbeTest, ConnectsToAListeningPortAndReportsARefusal)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const TcpProbeResult open = awaitTaskReal(tcpConnectProbe(QStringLiteral("127.0.0.1"), server.serverPort(), Clock::instance()));
    EXPECT_TRUE(open.ok);
    EXPECT_EQ(open.message, QStringLiteral("ok"));
    const RefusedPort refused;
    const TcpProbeResult closed = awaitTaskReal(tcpConnectProbe(QStringLiteral("127.0.0.1"), refused.port(), Clock::instance()));
    EXPECT_FALSE(closed.ok);
    EXPECT_TRUE(closed.message.contains(QStringLiteral("refused"), Qt::CaseInsensitive)) << closed.message.toStdString();
}

} // namespace
