// The diagnosis, the Wi-Fi check, the public IP fetch and the DNS cache flush over fakes of
// the platform and a loopback echo service, in virtual time.

#include "app/presenters/tools/network_checks.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_connectivity_source.h"
#include "tests/support/fake_dns_cache_control.h"
#include "tests/support/fake_host_lookup.h"
#include "tests/support/fake_network_interfaces.h"
#include "tests/support/fake_process_launcher.h"
#include "tests/support/fixtures.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

#include <QPointer>

using namespace std::chrono_literals;

namespace {

class NetworkChecksTest : public VirtualTimeTest {
protected:
    NetworkChecksTest()
    {
        lookup.answers[QStringLiteral("example.com")]
            = { QStringLiteral("93.184.215.14"), QStringLiteral("2606:2800:21f:cb07:6820:80da:af6b:8b2c") };
        interfaces.addresses = { QStringLiteral("192.168.1.20") };
        echo.setHandler([this](QTcpSocket* socket, const ReceivedRequest&) {
            if (!echoReply.isEmpty())
                socket->write(echoReply);
        });
    }
    NetworkChecks checks() { return NetworkChecks({ &connectivity, &interfaces, &lookup, &launcher, &dnsCache, &clock() }); }
    QString echoUrl() const { return echo.url(QStringLiteral("/ip")); }
    std::optional<QString> publicIp()
    {
        const Future<std::optional<QString>> fetching = toFuture(fetchPublicIp(echoUrl(), clock()));
        EXPECT_TRUE(waitUntilReady(fetching));
        return fetching.result();
    }

    FakeConnectivitySource connectivity;
    FakeNetworkInterfaces interfaces;
    FakeHostLookup lookup;
    FakeProcessLauncher launcher;
    FakeDnsCacheControl dnsCache;
    ScriptedHttpServer echo;
    QByteArray echoReply = ScriptedHttpServer::reply(200, "203.0.113.7\n");
};

TEST_F(NetworkChecksTest, ThePublicAddressIsTheTrimmedBodyOfAnOkAnswerOnly)
{
    EXPECT_EQ(publicIp(), QStringLiteral("203.0.113.7"));
    echoReply = ScriptedHttpServer::reply(500, "203.0.113.7");
    EXPECT_EQ(publicIp(), std::nullopt);
    echoReply = ScriptedHttpServer::reply(200, " \n");
    EXPECT_EQ(publicIp(), std::nullopt);
}

TEST_F(NetworkChecksTest, AnEchoServiceThatStopsSendingCountsAsNoAddressAfterFiveSeconds)
{
    echoReply = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n203.0";
    const Future<std::optional<QString>> fetching = toFuture(fetchPublicIp(echoUrl(), clock()));
    ASSERT_TRUE(waitUntilTrue([&] { return echo.requests().size() == 1; }));
    QCoreApplication::processEvents();
    advance(4s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(fetching.isReady());
    advance(6s);
    ASSERT_TRUE(waitUntilReady(fetching));
    EXPECT_EQ(fetching.result(), std::nullopt);
}

// An echo service is outside the system: what it sends is read to 1 KiB at most, and the
// read ends at 15 s however the bytes come.
TEST_F(NetworkChecksTest, AnEchoAnswerLongerThanAnAddressOrEndlessCountsAsNoAddress)
{
    // Declared far too long: refused at the head, nothing waits for the body.
    echoReply = "HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\n203.0.113.7";
    const Future<std::optional<QString>> declared = toFuture(fetchPublicIp(echoUrl(), clock()));
    ASSERT_TRUE(waitUntilReady(declared, 2000)) << "a declared length far past the cap must end the read";
    EXPECT_EQ(declared.result(), std::nullopt);

    // No length and no end: refused once it passes the cap.
    QPointer<QTcpSocket> endless;
    echo.setHandler([&endless](QTcpSocket* socket, const ReceivedRequest&) {
        endless = socket;
        socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + QByteArray(512, '1'));
    });
    const Future<std::optional<QString>> flooding = toFuture(fetchPublicIp(echoUrl(), clock()));
    ASSERT_TRUE(waitUntilTrue([&] { return !endless.isNull(); }));
    for (int i = 0; i < 8 && !flooding.isReady(); ++i) {
        endless->write(QByteArray(512, '2'));
        waitUntilTrue([&] { return flooding.isReady(); }, 200);
    }
    ASSERT_TRUE(flooding.isReady()) << "an endless answer must end the read";
    EXPECT_EQ(flooding.result(), std::nullopt);
}

TEST_F(NetworkChecksTest, AnEchoServiceThatTricklesWithoutEndIsGivenUpAtFifteenSeconds)
{
    QPointer<QTcpSocket> trickling;
    echo.setHandler([&trickling](QTcpSocket* socket, const ReceivedRequest&) {
        trickling = socket;
        socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    });
    const Future<std::optional<QString>> fetching = toFuture(fetchPublicIp(echoUrl(), clock()));
    ASSERT_TRUE(waitUntilTrue([&] { return !trickling.isNull(); }));
    QCoreApplication::processEvents();
    // A byte every 4 s never leaves the body idle for its 5 s.
    for (int second = 0; second < 16 && !fetching.isReady(); second += 4) {
        trickling->write("1");
        waitUntilTrue([&] { return trickling->bytesToWrite() == 0; });
        QCoreApplication::processEvents();
        advance(4s);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitUntilReady(fetching, 2000)) << "the read must end at its whole limit";
    EXPECT_EQ(fetching.result(), std::nullopt);
}

TEST_F(NetworkChecksTest, TheDiagnosisGathersKindsAddressesTheTestHostAndThePublicAddress)
{
    connectivity.kinds = { QStringLiteral("wifi"), QStringLiteral("vpn") };
    interfaces.addresses = { QStringLiteral("192.168.1.20"), QStringLiteral("10.8.0.2"), QStringLiteral("192.168.1.20") };
    clock().setWallTime(QDateTime::fromString(QStringLiteral("2026-12-16T08:00:00.123Z"), Qt::ISODateWithMs));
    NetworkChecks c = checks();
    const Future<NetworkDiagnosis> running = toFuture(c.diagnose(QStringLiteral("example.com"), echoUrl()));
    ASSERT_TRUE(waitUntilReady(running));
    const NetworkDiagnosis report = running.result();
    ASSERT_TRUE(report.kinds);
    EXPECT_EQ(*report.kinds, (QList<ConnectionKind> { ConnectionKind::wifi, ConnectionKind::vpn }));
    EXPECT_EQ(report.localAddresses, (QStringList { QStringLiteral("10.8.0.2"), QStringLiteral("192.168.1.20") }));
    EXPECT_EQ(report.publicIp, QStringLiteral("203.0.113.7"));
    EXPECT_EQ(report.dns.addresses.size(), 2);
    EXPECT_FALSE(report.dns.error);
    EXPECT_EQ(report.time.toMSecsSinceEpoch(), clock().wallNowMs());
    EXPECT_EQ(report.time.timeSpec(), Qt::LocalTime);
}

TEST_F(NetworkChecksTest, TheDiagnosisLookupGivesUpAfterFourSecondsWithItsReason)
{
    lookup.held << QStringLiteral("example.com");
    echoReply.clear(); // and the echo never answers: 4 s to connect, 5 s for the head
    NetworkChecks c = checks();
    const Future<NetworkDiagnosis> running = toFuture(c.diagnose(QStringLiteral("example.com"), echoUrl()));
    advance(4s);
    ASSERT_TRUE(waitUntilTrue([&] { return echo.requests().size() == 1; }));
    QCoreApplication::processEvents();
    advance(5s);
    ASSERT_TRUE(waitUntilReady(running));
    const NetworkDiagnosis report = running.result();
    EXPECT_TRUE(report.dns.addresses.isEmpty());
    EXPECT_EQ(report.dns.error, QStringLiteral("lookup timed out after 4 s"));
    EXPECT_EQ(report.publicIp, std::nullopt);
}

TEST_F(NetworkChecksTest, TheWifiCheckSendsNothingOffWifiAndSaysWhenTheKindCannotBeRead)
{
    NetworkChecks c = checks();
    EXPECT_EQ(awaitTaskReal(c.checkWifi(QStringLiteral("example.com"), echoUrl())).kind, WifiSecurityCheck::Kind::notWifi);
    connectivity.unavailable = true;
    EXPECT_EQ(awaitTaskReal(c.checkWifi(QStringLiteral("example.com"), echoUrl())).kind, WifiSecurityCheck::Kind::unsupported);
    EXPECT_TRUE(echo.requests().isEmpty());
    EXPECT_TRUE(lookup.asked.isEmpty());
}

TEST_F(NetworkChecksTest, OnWifiTheCheckScoresAndADnsThatNeverAnswersCountsAsNoneAfterItsLimit)
{
    connectivity.kinds = { QStringLiteral("wifi") };
    NetworkChecks c = checks();
    const WifiSecurityCheck ok = awaitTaskReal(c.checkWifi(QStringLiteral("example.com"), echoUrl()));
    EXPECT_EQ(ok.kind, WifiSecurityCheck::Kind::checked);
    EXPECT_TRUE(ok.dnsOk);
    EXPECT_EQ(ok.score, 100);
    EXPECT_EQ(ok.risk, WifiRisk::low);

    lookup.held << QStringLiteral("example.com");
    const Future<WifiSecurityCheck> running = toFuture(c.checkWifi(QStringLiteral("example.com"), echoUrl()));
    ASSERT_TRUE(waitUntilTrue([&] { return lookup.asked.size() == 2; }));
    advance(3999ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(running.isReady());
    advance(1ms);
    ASSERT_TRUE(waitUntilReady(running));
    EXPECT_FALSE(running.result().dnsOk);
    EXPECT_EQ(running.result().score, 80);
    EXPECT_EQ(running.result().risk, WifiRisk::medium);
}

TEST_F(NetworkChecksTest, TheFlushRunsTheResolversCommandAndReadsItsOutcome)
{
    struct Case {
        const char* name;
        FakeProcessReply reply;
        bool ok;
        QString output;
        bool permission;
    };
    const Case cases[] = {
        { "flushed", FakeProcessReply { 0, {}, {} }, true, QString(), false },
        { "refused", FakeProcessReply { 1, "\n", "Failed to flush caches: Access denied\n" }, false,
            QStringLiteral("Failed to flush caches: Access denied"), true },
        { "both streams", FakeProcessReply { 4, " partial \n", " Unit dbus-org.freedesktop.resolve1.service not found.\n" }, false,
            QStringLiteral("partial\nUnit dbus-org.freedesktop.resolve1.service not found."), false },
        { "not installed", FakeProcessReply::missing(), false, QStringLiteral("No such file or directory"), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        launcher.reply(QStringLiteral("resolvectl"), c.reply);
        launcher.clearStarted();
        NetworkChecks n = checks();
        const DnsFlushResult r = awaitTaskReal(n.flushDnsCache());
        EXPECT_TRUE(r.supported);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.command, QStringLiteral("resolvectl flush-caches"));
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.permissionIssue, c.permission);
        EXPECT_EQ(launcher.argumentsOf(QStringLiteral("resolvectl")), QList<QStringList> { { QStringLiteral("flush-caches") } });
    }
}

TEST_F(NetworkChecksTest, AHangingFlushIsKilledAfterEightSecondsAndAMachineWithoutResolverCacheRunsNothing)
{
    launcher.reply(QStringLiteral("resolvectl"), FakeProcessReply::hanging());
    NetworkChecks c = checks();
    const Future<DnsFlushResult> running = toFuture(c.flushDnsCache());
    advance(7999ms);
    EXPECT_FALSE(running.isReady());
    advance(1ms);
    ASSERT_TRUE(running.isReady());
    EXPECT_FALSE(running.result().ok);
    EXPECT_EQ(running.result().output, QStringLiteral("timeout"));
    EXPECT_EQ(launcher.started()[0]->kills, 1);

    launcher.clearStarted();
    dnsCache.command.reset();
    const DnsFlushResult unsupported = awaitTaskReal(c.flushDnsCache());
    EXPECT_FALSE(unsupported.supported);
    EXPECT_TRUE(launcher.started().isEmpty());
}

} // namespace
