// The tools page's seven cards offscreen over fakes of the platform, loopback servers and
// virtual time: placeholders and copy buttons, busy cards, and each card's exact report.

#include "app/pages/tools/tool_card.h"
#include "app/pages/tools/tools_page.h"
#include "app/runtime/spawn.h"
#include "app/shell/app_overlay.h"
#include "app/shell/kit/app_feedback_toast.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/navigator.h"
#include "app/shell/overlay_entry.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_connectivity_source.h"
#include "tests/support/fake_dns_cache_control.h"
#include "tests/support/fake_host_lookup.h"
#include "tests/support/fake_network_interfaces.h"
#include "tests/support/fake_process_launcher.h"
#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"
#include "tests/support/refused_port.h"
#include "tests/transport/scripted_http_server.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const QDateTime kToolsCardsTestNow = QDateTime::fromString(QStringLiteral("2026-12-16T08:00:00.250Z"), Qt::ISODateWithMs);

class ToolsCardsTest : public TempAppDataTest {
protected:
    ToolsCardsTest()
    {
        LocaleController::instance().setLocale(QLocale(QLocale::English));
        time.clock.setWallTime(kToolsCardsTestNow);
        lookup.answers[QStringLiteral("example.test")]
            = { QStringLiteral("192.0.2.10"), QStringLiteral("192.0.2.10"), QStringLiteral("2001:db8::10") };
        lookup.answers[QStringLiteral("localhost")] = { QStringLiteral("127.0.0.1") };
        interfaces.addresses = { QStringLiteral("192.168.1.20") };
        echo.setHandler([](QTcpSocket* socket, const ReceivedRequest&) { socket->write(ScriptedHttpServer::reply(200, "203.0.113.7\n")); });
        downloads.setHandler([this](QTcpSocket* socket, const ReceivedRequest& request) {
            if (request.target.startsWith("/refused"))
                socket->write(ScriptedHttpServer::reply(403, "no"));
            else
                downloadSockets << socket;
        });
        settings.testHost = QStringLiteral("example.test");
        settings.pingTarget = QStringLiteral("127.0.0.1");
        settings.speedTestSources = { downloads.url(QStringLiteral("/refused")), downloads.url(QStringLiteral("/down?bytes={bytes}")) };
        settings.publicIpService = echo.url(QStringLiteral("/ip"));
        deps.log.chineseLocale = [] { return false; };
        deps.crashTriggersAvailable = [] { return false; };
        deps.network = ToolsNeighbours { &launcher, &lookup, &interfaces, &connectivity, &dnsCache, [this] { return connected; },
            [] { return 21081; }, [this] { return settings; }, &time.clock };
        window.resize(1000, 800);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
        overlay = new AppOverlay(&window);
    }

    ToolsPage* show()
    {
        page = new ToolsPage(deps);
        navigator->setHome(page);
        window.show();
        QCoreApplication::processEvents();
        return page;
    }
    template <typename T = QWidget> T* find(const QString& key) const { return window.findChild<T*>(key); }
    bool shown(const QString& key) const
    {
        QWidget* w = find(key);
        return w && w->isVisibleTo(&window);
    }
    QString result(ToolsPage::Tool tool) const { return page->card(tool)->result(); }
    // Real events (sockets, the resolver) until the card is no longer busy.
    void awaitCard(ToolsPage::Tool tool)
    {
        ASSERT_TRUE(waitUntilTrue([&] {
            time.clock.runDue();
            return !page->card(tool)->isBusy();
        })) << "still busy: "
            << result(tool).toStdString();
    }
    static QString toastText()
    {
        OverlayEntry* entry = currentToastEntry();
        auto* toast = entry ? qobject_cast<AppFeedbackToast*>(entry->content()) : nullptr;
        auto* label = toast ? toast->findChild<QLabel*>(QStringLiteral("app_feedback_message")) : nullptr;
        return label ? label->text() : QString();
    }
    void setField(const char* key, const QString& text) { find<QLineEdit>(QString::fromLatin1(key))->setText(text); }

    ScopedVirtualClock time;
    FakeUserVisibleErrorEnvironment env;
    FakeProcessLauncher launcher;
    FakeHostLookup lookup;
    FakeNetworkInterfaces interfaces;
    FakeConnectivitySource connectivity;
    FakeDnsCacheControl dnsCache;
    ScriptedHttpServer echo;
    ScriptedHttpServer downloads;
    QList<QPointer<QTcpSocket>> downloadSockets;
    bool connected = false;
    ToolsSettings settings;
    ToolsPage::Dependencies deps;
    QWidget window;
    Navigator* navigator;
    AppOverlay* overlay;
    ToolsPage* page = nullptr;
};

TEST_F(ToolsCardsTest, AFreshPageShowsEachCardsPlaceholderAndNoCopyButton)
{
    show();
    const std::pair<ToolsPage::Tool, const char*> cards[] = {
        { ToolsPage::Tool::diagnosis, "Start Diagnosis" },
        { ToolsPage::Tool::wifi, "Start Check" },
        { ToolsPage::Tool::speed, "Start Speed Test" },
        { ToolsPage::Tool::dnsLookup, "Start Lookup" },
        { ToolsPage::Tool::dnsFlush, "Flush DNS Cache" },
        { ToolsPage::Tool::ping, "Start Ping" },
        { ToolsPage::Tool::tcping, "Start TCPing" },
    };
    for (const auto& [tool, button] : cards) {
        EXPECT_EQ(result(tool), QStringLiteral("Tap \"") + QString::fromLatin1(button) + QStringLiteral("\" to show results"));
        EXPECT_FALSE(shown(QStringLiteral("tools_copy_") + page->card(tool)->title())) << button;
    }
    EXPECT_TRUE(find(QStringLiteral("tools_copy_Ping")));
    EXPECT_TRUE(find(QStringLiteral("tools_copy_TCPing")));
    EXPECT_TRUE(find(QStringLiteral("tools_copy_Network Diagnosis")));
    EXPECT_TRUE(find(QStringLiteral("tools_entry_network_slot"))) << "the entry network panel's place";
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("tools_dns_domain"))->text(), QStringLiteral("example.test"));
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("tools_dns_domain"))->placeholderText(), QStringLiteral("Enter domain, e.g. example.test"));
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("tools_ping_target"))->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("tools_tcping_host"))->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("tools_tcping_port"))->text(), QStringLiteral("443"));

    page->card(ToolsPage::Tool::ping)->setResult(QStringLiteral(" \n "));
    EXPECT_FALSE(shown(QStringLiteral("tools_copy_Ping"))) << "a blank result offers no copy";
}

TEST_F(ToolsCardsTest, PingRefusesBadTargetsRunsThePingAndItsResultCopies)
{
    launcher.reply(QStringLiteral("ping"),
        FakeProcessReply { 0,
            "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.047 ms\n"
            "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n",
            {} });
    show();
    setField("tools_ping_target", QStringLiteral("  "));
    page->runPing();
    EXPECT_EQ(result(ToolsPage::Tool::ping), QStringLiteral("Please enter hostname or IP"));
    setField("tools_ping_target", QStringLiteral(" -s 65000"));
    page->runPing();
    EXPECT_EQ(result(ToolsPage::Tool::ping), QStringLiteral("A hostname or IP cannot begin with \"-\""));
    EXPECT_TRUE(launcher.started().isEmpty());

    setField("tools_ping_target", QStringLiteral(" 127.0.0.1 "));
    find<QPushButton>(QStringLiteral("tools_run_ping"))->click();
    awaitCard(ToolsPage::Tool::ping);
    EXPECT_EQ(result(ToolsPage::Tool::ping), QStringLiteral("Ping 127.0.0.1 succeeded, latency: 0.047 ms"));
    EXPECT_EQ(launcher.argumentsOf(QStringLiteral("ping")).value(0).last(), QStringLiteral("127.0.0.1"));

    ASSERT_TRUE(shown(QStringLiteral("tools_copy_Ping")));
    auto* copy = find(QStringLiteral("tools_copy_Ping"));
    QTest::mouseClick(copy, Qt::LeftButton, {}, copy->rect().center());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Ping 127.0.0.1 succeeded, latency: 0.047 ms"));
    EXPECT_EQ(toastText(), QStringLiteral("Copied to clipboard"));
}

TEST_F(ToolsCardsTest, ARunningCardIsDisabledWithItsRingAndTheOthersStayUsable)
{
    launcher.reply(QStringLiteral("ping"), FakeProcessReply::hanging());
    show();
    page->runPing();
    auto* button = find<QPushButton>(QStringLiteral("tools_run_ping"));
    EXPECT_EQ(result(ToolsPage::Tool::ping), QStringLiteral("Ping 127.0.0.1 ..."));
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(button->text().isEmpty());
    EXPECT_TRUE(button->findChild<ProgressRing*>()->isVisibleTo(button));
    page->runPing();
    EXPECT_EQ(launcher.started().size(), 1) << "a busy card ignores its button";
    EXPECT_TRUE(find<QPushButton>(QStringLiteral("tools_run_tcping"))->isEnabled());
    setField("tools_tcping_port", QStringLiteral("0"));
    page->runTcping();
    EXPECT_EQ(result(ToolsPage::Tool::tcping), QStringLiteral("Please enter a valid host and port"));
    // The hanging ping runs into its time limit while the page exists, so nothing stays waiting.
    EXPECT_TRUE(waitUntilTrue([&] {
        time.clock.advance(std::chrono::seconds(1));
        return !page->card(ToolsPage::Tool::ping)->isBusy();
    }));
}

TEST_F(ToolsCardsTest, TcpingChecksItsInputsAndReportsFiveLinesOrTheErrors)
{
    show();
    for (const auto& [host, port] : { std::pair { "127.0.0.1", "65536" }, { "127.0.0.1", "ab" }, { "", "443" }, { "127.0.0.1", "" } }) {
        page->card(ToolsPage::Tool::tcping)->setResult(QString());
        setField("tools_tcping_host", QString::fromLatin1(host));
        setField("tools_tcping_port", QString::fromLatin1(port));
        page->runTcping();
        EXPECT_EQ(result(ToolsPage::Tool::tcping), QStringLiteral("Please enter a valid host and port")) << host << ":" << port;
    }
    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost));
    setField("tools_tcping_host", QStringLiteral("127.0.0.1"));
    setField("tools_tcping_port", QString::number(listening.serverPort()));
    page->runTcping();
    awaitCard(ToolsPage::Tool::tcping);
    // Virtual time stands still while the connects run: every one takes 0 ms.
    EXPECT_EQ(result(ToolsPage::Tool::tcping),
        QStringLiteral("Target: 127.0.0.1:%1\nSuccess: 3/3\nMin: 0 ms\nAvg: 0.0 ms\nMax: 0 ms").arg(listening.serverPort()));

    const RefusedPort refused;
    setField("tools_tcping_port", QString::number(refused.port()));
    page->runTcping();
    awaitCard(ToolsPage::Tool::tcping);
    const QString text = result(ToolsPage::Tool::tcping);
    EXPECT_TRUE(text.startsWith(QStringLiteral("TCPing failed: "))) << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral(" | ")), 2) << text.toStdString();
}

TEST_F(ToolsCardsTest, TheSpeedTestReportsItsFiveLinesAndAFailureInOneSentence)
{
    show();
    QTest::mouseClick(find(QStringLiteral("tools_speed_mode_quick")), Qt::LeftButton);
    EXPECT_EQ(page->speedTestMode(), SpeedTest::Mode::quick);
    page->runSpeedTest();
    ASSERT_TRUE(waitUntilTrue([&] { return downloadSockets.size() == 1; }));
    QCoreApplication::processEvents();
    QTest::mouseClick(find(QStringLiteral("tools_speed_mode_accurate")), Qt::LeftButton);
    EXPECT_EQ(page->speedTestMode(), SpeedTest::Mode::quick) << "the chips wait while the test runs";
    // The measurement starts at the head. The client waits 10 s for the head from 0 ms, the
    // head comes 1 ms in, and the body's wait for more (10 s from then) shows that the client
    // has read it: real time, however slow, changes nothing of what is measured.
    ASSERT_TRUE(waitUntilTrue([&] { return time.clock.hasTimerAt(10000ms); }));
    time.clock.advance(1ms);
    downloadSockets[0]->write("HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n");
    downloadSockets[0]->write(QByteArray(1048576, 'a'));
    ASSERT_TRUE(waitUntilTrue([&] { return downloadSockets[0]->bytesToWrite() == 0 && time.clock.hasTimerAt(10001ms); }));
    time.clock.advance(2s);
    downloadSockets[0]->write(QByteArray(1048576, 'b'));
    awaitCard(ToolsPage::Tool::speed);
    const QString refused = downloads.url(QStringLiteral("/refused"));
    const QString source = downloads.url(QStringLiteral("/down?bytes=8000000"));
    const QStringList lines = result(ToolsPage::Tool::speed).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 5) << result(ToolsPage::Tool::speed).toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Mode: Quick (5s)"));
    EXPECT_EQ(lines[1], QStringLiteral("Download speed: 8.39 Mbps")) << "2 MiB in 2 s";
    EXPECT_EQ(lines[2], QStringLiteral("Downloaded data: 2 MB"));
    EXPECT_EQ(lines[3], QStringLiteral("Elapsed: 2.00 s"));
    EXPECT_EQ(lines[4], QStringLiteral("Target: ") + source);

    // Every source failing: one sentence for the user, the answer of a source that answered
    // before one that could not be reached, and no address.
    const QString unreachable = QString(source).replace(QString::number(downloads.port()), QStringLiteral("1"));
    settings.speedTestSources = { unreachable, refused, refused + QStringLiteral("?again") };
    page->runSpeedTest();
    awaitCard(ToolsPage::Tool::speed);
    EXPECT_EQ(result(ToolsPage::Tool::speed), QStringLiteral("Speed test request failed: 403"));
    settings.speedTestSources = { unreachable, unreachable + QStringLiteral("&again") };
    page->runSpeedTest();
    awaitCard(ToolsPage::Tool::speed);
    EXPECT_EQ(result(ToolsPage::Tool::speed),
        QStringLiteral("Speed test failed: no test server could be reached. Check your connection and try again"));
}

TEST_F(ToolsCardsTest, TheDiagnosisReportsFiveLinesAndKeepsAnUnexpectedFailureInTheCard)
{
    connectivity.kinds = { QStringLiteral("wifi"), QStringLiteral("vpn") };
    interfaces.addresses = { QStringLiteral("192.168.1.20"), QStringLiteral("10.8.0.2") };
    show();
    page->runNetworkDiagnosis();
    awaitCard(ToolsPage::Tool::diagnosis);
    EXPECT_EQ(result(ToolsPage::Tool::diagnosis),
        QStringLiteral("Network type: Wi-Fi, VPN\nLocal IPv4: 10.8.0.2, 192.168.1.20\nPublic IP: 203.0.113.7\n"
                       "DNS test (example.test): 192.0.2.10, 192.0.2.10, 2001:db8::10 (0 ms)\nDiagnosis time: ")
            + kToolsCardsTestNow.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));

    connectivity.unavailable = true;
    interfaces.addresses.clear();
    lookup.answers.remove(QStringLiteral("example.test"));
    settings.publicIpService = echo.url(QStringLiteral("/ip")).replace(QString::number(echo.port()), QStringLiteral("1"));
    page->runNetworkDiagnosis();
    awaitCard(ToolsPage::Tool::diagnosis);
    const QStringList lines = result(ToolsPage::Tool::diagnosis).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QStringLiteral("Network type: Not supported on this platform"));
    EXPECT_EQ(lines[1], QStringLiteral("Local IPv4: Not detected"));
    EXPECT_EQ(lines[2], QStringLiteral("Public IP: Fetch failed"));
    EXPECT_EQ(lines[3], QStringLiteral("DNS test (example.test): Failed (Host not found)"));

    // A failure nobody expected is shown, not sent on as a crash.
    QStringList escaped;
    const SpawnErrorHook previous = setSpawnErrorHook([&escaped](std::exception_ptr, const QString& what) { escaped << what; });
    struct Broken final : ConnectivitySource {
        QStringList activeConnectionKinds() override { throw std::runtime_error("bus exploded"); }
    } broken;
    deps.network.connectivity = &broken;
    show();
    page->runNetworkDiagnosis();
    awaitCard(ToolsPage::Tool::diagnosis);
    EXPECT_EQ(result(ToolsPage::Tool::diagnosis), QStringLiteral("Network diagnosis failed: bus exploded"));
    EXPECT_TRUE(escaped.isEmpty()) << escaped.join(QLatin1Char(',')).toStdString();
    setSpawnErrorHook(previous);
}

TEST_F(ToolsCardsTest, TheWifiCheckScoresOnWifiOnly)
{
    show();
    page->runWifiSecurityCheck();
    awaitCard(ToolsPage::Tool::wifi);
    EXPECT_EQ(result(ToolsPage::Tool::wifi), QStringLiteral("Current connection is not Wi-Fi.\nSwitch to Wi-Fi and run again."));
    EXPECT_TRUE(echo.requests().isEmpty());

    connectivity.kinds = { QStringLiteral("wifi") };
    interfaces.addresses = { QStringLiteral("192.168.1.20"), QStringLiteral("172.32.0.5") };
    page->runWifiSecurityCheck();
    awaitCard(ToolsPage::Tool::wifi);
    EXPECT_EQ(result(ToolsPage::Tool::wifi),
        QStringLiteral("Risk rating: Medium Risk (70/100)\nLocal address: 172.32.0.5, 192.168.1.20\nPublic address: 203.0.113.7\n"
                       "DNS available: Yes\n\nRecommendations:\n1. Avoid connecting to open public Wi-Fi\n"
                       "2. Enable proxy before visiting sensitive sites\n3. Disable auto-join for unknown hotspots\n"
                       "4. Keep your system and apps updated"));

    connectivity.unavailable = true;
    page->runWifiSecurityCheck();
    awaitCard(ToolsPage::Tool::wifi);
    EXPECT_EQ(result(ToolsPage::Tool::wifi), QStringLiteral("Wi-Fi security check is not supported on this platform"));
}

TEST_F(ToolsCardsTest, TheDnsLookupAndTheFlushWithItsVerification)
{
    show();
    setField("tools_dns_domain", QStringLiteral("   "));
    page->runDnsLookup();
    EXPECT_EQ(result(ToolsPage::Tool::dnsLookup), QStringLiteral("Please enter a domain"));
    setField("tools_dns_domain", QStringLiteral(" example.test "));
    page->runDnsLookup();
    awaitCard(ToolsPage::Tool::dnsLookup);
    EXPECT_EQ(result(ToolsPage::Tool::dnsLookup), QStringLiteral("Domain: example.test\nResult: 192.0.2.10, 2001:db8::10\nElapsed: 0 ms"));
    setField("tools_dns_domain", QStringLiteral("missing.test"));
    page->runDnsLookup();
    awaitCard(ToolsPage::Tool::dnsLookup);
    EXPECT_EQ(result(ToolsPage::Tool::dnsLookup), QStringLiteral("DNS lookup failed: Host not found"));

    launcher.reply(QStringLiteral("resolvectl"), FakeProcessReply { 0, {}, {} });
    setField("tools_dns_domain", QStringLiteral("localhost"));
    page->runDnsFlush();
    awaitCard(ToolsPage::Tool::dnsFlush);
    EXPECT_EQ(result(ToolsPage::Tool::dnsFlush),
        QStringLiteral("Command: resolvectl flush-caches\nResult: DNS cache flushed\nVerification (localhost): 127.0.0.1"));
    // An empty field verifies the test host.
    setField("tools_dns_domain", QString());
    lookup.answers.remove(QStringLiteral("example.test"));
    page->runDnsFlush();
    awaitCard(ToolsPage::Tool::dnsFlush);
    EXPECT_EQ(result(ToolsPage::Tool::dnsFlush),
        QStringLiteral("Command: resolvectl flush-caches\nResult: DNS cache flushed\nVerification failed (example.test): Host not found"));

    launcher.reply(QStringLiteral("resolvectl"), FakeProcessReply { 1, {}, "Failed to flush caches: Access denied" });
    page->runDnsFlush();
    awaitCard(ToolsPage::Tool::dnsFlush);
    EXPECT_EQ(result(ToolsPage::Tool::dnsFlush),
        QStringLiteral("Command: resolvectl flush-caches\nResult: DNS cache flush failed: Failed to flush caches: Access denied\n"
                       "Tip: if this fails due to permissions, run the app/command with administrator privileges."));

    dnsCache.command.reset();
    page->runDnsFlush();
    awaitCard(ToolsPage::Tool::dnsFlush);
    EXPECT_EQ(result(ToolsPage::Tool::dnsFlush), QStringLiteral("DNS cache flush is not supported on this platform"));
}

} // namespace
