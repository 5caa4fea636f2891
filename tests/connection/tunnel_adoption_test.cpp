// The root shell's adoption of a running tunnel and its notices of tunnels it did not start,
// over a scripted screen state, a core service without a core, the real session registry and
// event reporter with a recording sender, and a recording notification service.

#include "app/connection/tunnel_adoption.h"
#include "app/log/breadcrumbs.h"
#include "app/log/connection_session_tracker.h"
#include "app/log/operational_error_outbox.h"
#include "app/platform/desktop_notifications.h"
#include "app/runtime/app_error.h"
#include "app/telemetry/connection_session_telemetry.h"
#include "tests/core/kiln_core_service_test_support.h"
#include "tests/support/await_task.h"
#include "tests/telemetry/telemetry_fakes.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

using namespace std::chrono_literals;
using Status = TunnelStatusScreen::Status;

class FakeScreen final : public TunnelStatusScreen {
public:
    bool isMounted = true;
    Status current = Status::disconnected;
    QString text;
    bool isToggling = false;
    bool pending = false;
    bool reconnecting = false;
    std::optional<ServerNode> node;
    QList<bool> transitions;
    bool connectedSinceSet = false;
    int tickerStarts = 0;
    int tickerStops = 0;
    int histories = 0;
    int zeroedRates = 0;
    std::optional<Duration> sinceChange;
    int statusChanges = 0;

    bool mounted() const override { return isMounted; }
    Status status() const override { return current; }
    bool toggling() const override { return isToggling; }
    void setToggling(bool t) override { isToggling = t; }
    bool actionPending() const override { return pending; }
    bool coreReconnecting() const override { return reconnecting; }
    void setCoreReconnecting(bool r) override { reconnecting = r; }
    std::optional<ServerNode> selectedNode() const override { return node; }
    QString routeModeName() const override { return QStringLiteral("rule"); }
    void show(Status s, const QString& t) override
    {
        current = s;
        text = t;
    }
    void setStatusText(const QString& t) override { text = t; }
    void updateTransitionPresentation(bool p) override { transitions << p; }
    void markConnectedSince() override { connectedSinceSet = true; }
    void zeroByteCounters() override { }
    void zeroRates() override { ++zeroedRates; }
    void startStatsTicker() override { ++tickerStarts; }
    void stopStatsTicker() override { ++tickerStops; }
    void recordConnectionHistory() override { ++histories; }
    std::optional<Duration> sinceLastStatusChange() const override { return sinceChange; }
    void noteStatusChange() override { ++statusChanges; }
    Texts texts() const override
    {
        return { QStringLiteral("Connected"), QStringLiteral("Disconnected"), QStringLiteral("Connecting"),
            QStringLiteral("Connection lost"), QStringLiteral("The VPN connection dropped unexpectedly.") };
    }
    QString failureText(const QString& raw) const override { return QStringLiteral("failure: ") + raw; }
};

class RecordingNotifications final : public DesktopNotifications {
public:
    void setApplicationName(const QString&) override { }
    QList<Notification> shown;
    bool refuse = false;
    Future<void> show(const Notification& n) override
    {
        if (refuse)
            return Future<void>::failed(
                std::make_exception_ptr(AppError(QStringLiteral("notification_unavailable"), QStringLiteral("no bus"))));
        shown << n;
        return Future<void>::ready();
    }
};

class TunnelAdoptionTest : public KilnCoreServiceTest {
protected:
    void SetUp() override
    {
        makeService(Core::absent);
        outbox = std::make_unique<OperationalErrorOutbox>([] { return Future<std::optional<QByteArray>>::ready(QByteArray(32, 'k')); },
            QDir(dir.path()).filePath(QStringLiteral("outbox.log.enc")));
        EventReportService::Dependencies deps;
        deps.sender = sender.sender();
        deps.outbox = outbox.get();
        deps.sessions = &tracker;
        deps.deviceId = [] { return QStringLiteral("dev-1"); };
        deps.userId = [] { return std::optional<QString>(QStringLiteral("user-1")); };
        deps.recentFlows = [](int) { return Future<std::optional<QString>>::ready(std::nullopt); };
        deps.random = [] { return 0.5; };
        events = std::make_unique<EventReportService>(std::move(deps));
        ConnectionSessionTelemetry::Dependencies t;
        t.sessions = &tracker;
        t.events = events.get();
        t.nudgeFlows = [] {};
        t.flushFlows = [] { return Future<bool>::ready(true); };
        t.resetFlows = [] { return Future<void>::ready(); };
        telemetry = std::make_unique<ConnectionSessionTelemetry>(t);
        screen.node = ServerNode(QStringLiteral("127.0.0.1"), QStringLiteral("n1"), 8388, QStringLiteral("SS "), Json::object());
        adoption = std::make_unique<TunnelAdoption>(screen, neighbours());
    }

    TunnelAdoption::Neighbours neighbours()
    {
        TunnelAdoption::Neighbours n;
        n.core = service.get();
        n.recoverDesktopNetworkState = [this] {
            return recoveryFails
                ? Future<void>::failed(std::make_exception_ptr(AppError(QStringLiteral("proxy"), QStringLiteral("gsettings failed"))))
                : Future<void>::ready();
        };
        n.isConnected = [this] { return tunnelStatus ? tunnelStatus->future() : Future<bool>::ready(service->connected()); };
        n.isBusy = [] { return false; };
        n.cleanupPending = [this] { return service->cleanupPending(); };
        n.coreConnecting = [this] { return service->connecting(); };
        n.lastError = [this] { return service->lastError(); };
        n.setTunnelActive = [this](bool active) { tunnelActive << active; };
        n.runningSessionDetails = [] { return std::optional<Json>(); };
        n.sessions = &tracker;
        n.recordSessionEvent = [this](std::shared_ptr<ConnectionSession> session, TelemetryEventType type, const QString& outcome) {
            telemetry->recordConnectionSessionEvent(std::move(session), type, outcome);
        };
        n.endSession = [this](const QString& outcome) { telemetry->endConnectionSession(outcome); };
        n.setTrayConnected = [this](bool c) { tray << c; };
        n.windowVisible = [this] { return windowVisible; };
        n.notifications = &notifications;
        n.breadcrumbs = &Breadcrumbs::instance();
        n.clock = &clock();
        return n;
    }

    void settle()
    {
        advance(1ms);
        settleWorkersAndDueTimers(clock());
    }

    std::vector<Json> sent(const char* type)
    {
        std::vector<Json> out;
        for (const auto& c : sender.calls)
            if (c.body.value("event_type", std::string()) == type)
                out.push_back(c.body);
        return out;
    }

    QTemporaryDir dir;
    FakeTelemetrySender sender;
    ConnectionSessionTracker tracker;
    std::unique_ptr<OperationalErrorOutbox> outbox;
    std::unique_ptr<EventReportService> events;
    std::unique_ptr<ConnectionSessionTelemetry> telemetry;
    FakeScreen screen;
    RecordingNotifications notifications;
    std::unique_ptr<TunnelAdoption> adoption;
    bool recoveryFails = false;
    std::optional<Completer<bool>> tunnelStatus;
    QList<bool> tunnelActive;
    QList<bool> tray;
    bool windowVisible = true;
};

TEST_F(TunnelAdoptionTest, ARunningTunnelIsAdoptedWithARestoredSession)
{
    service->setConnected(true);
    Future<bool> step = adoption->runStartupStep();
    settle();
    ASSERT_TRUE(step.isReady());
    EXPECT_TRUE(step.result());
    EXPECT_EQ(screen.current, Status::connected);
    EXPECT_EQ(screen.text, QStringLiteral("Connected"));
    EXPECT_TRUE(screen.connectedSinceSet);
    EXPECT_EQ(screen.tickerStarts, 1);
    ASSERT_TRUE(tracker.current());
    EXPECT_EQ(tracker.current()->protocol, QStringLiteral("ss"));
    EXPECT_TRUE(tracker.current()->connectedAt.has_value());
    const auto starts = sent("connection_session_start");
    const auto connected = sent("connection_session_connected");
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(starts[0]["event_data"]["outcome"], "restored_existing_session");
    EXPECT_EQ(connected[0]["event_data"]["outcome"], "restored_existing_session");
    EXPECT_EQ(tunnelActive, QList<bool> { true });
}

TEST_F(TunnelAdoptionTest, WithoutASelectedNodeTheTunnelIsShownConnectedWithoutASession)
{
    screen.node.reset();
    service->setConnected(true);
    adoption->runStartupStep();
    settle();
    EXPECT_EQ(screen.current, Status::connected);
    EXPECT_FALSE(tracker.hasSessions());
}

TEST_F(TunnelAdoptionTest, AScreenShowingConnectedOverADownTunnelEndsItsSession)
{
    screen.current = Status::connected;
    tracker.promote(tracker.begin(QStringLiteral("linux"), QStringLiteral("rule"), QStringLiteral("proxy_only")));
    adoption->runStartupStep();
    settle();
    EXPECT_EQ(screen.current, Status::disconnected);
    EXPECT_EQ(screen.histories, 1);
    const auto ended = sent("connection_session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["event_data"]["outcome"], "status_check_disconnected");
}

TEST_F(TunnelAdoptionTest, AFailedNetworkRecoveryShowsTheCleanupAndSkipsTheCheck)
{
    recoveryFails = true;
    service->setCleanupPending(true);
    service->setLastError(QStringLiteral("Previous Windows proxy settings could not be restored. Retry cleanup before connecting."));
    service->setConnected(true);
    Future<bool> step = adoption->runStartupStep();
    settle();
    ASSERT_TRUE(step.isReady());
    EXPECT_FALSE(step.result());
    EXPECT_EQ(screen.transitions, QList<bool> { true });
    EXPECT_EQ(
        screen.text, QStringLiteral("failure: Previous Windows proxy settings could not be restored. Retry cleanup before connecting."));
    EXPECT_EQ(screen.current, Status::disconnected); // not adopted
    EXPECT_EQ(tunnelActive, QList<bool> { true });
    EXPECT_TRUE(log.contains(QStringLiteral("[RootShell] Desktop network recovery failed: ")));
}

TEST_F(TunnelAdoptionTest, AnUnansweredStatusKeepsTheTunnelActiveAndChangesNothing)
{
    tunnelStatus = Completer<bool>();
    Future<void> check = adoption->checkInitialTunnelStatus();
    advance(2001ms);
    QCoreApplication::processEvents();
    ASSERT_TRUE(check.isReady());
    EXPECT_EQ(screen.current, Status::disconnected);
    EXPECT_EQ(tunnelActive, QList<bool> { true });
    EXPECT_TRUE(log.contains(QStringLiteral("[Connection] Native tunnel status unavailable during initial check: ")));
}

TEST_F(TunnelAdoptionTest, ABusyScreenIsLeftToItsAction)
{
    screen.current = Status::connecting;
    service->setConnected(true);
    adoption->checkInitialTunnelStatus();
    settle();
    EXPECT_EQ(screen.current, Status::connecting);
    EXPECT_TRUE(tunnelActive.isEmpty());
}

TEST_F(TunnelAdoptionTest, RecoveryReconnectingShowsConnectingAndADropMeanwhileNotifiesNobody)
{
    adoption->attachStreams();
    screen.current = Status::connected;
    windowVisible = false;
    service->setConnecting(true);
    EXPECT_EQ(screen.current, Status::connecting);
    EXPECT_TRUE(screen.isToggling);
    service->publishConnected(false);
    EXPECT_EQ(screen.current, Status::connecting);
    settle();
    EXPECT_TRUE(notifications.shown.isEmpty());

    // The reconnect came back.
    service->setConnected(true);
    service->setConnecting(false);
    settle();
    EXPECT_EQ(screen.current, Status::connected);
    EXPECT_FALSE(screen.isToggling);
}

TEST_F(TunnelAdoptionTest, ARecoveryThatGaveUpEndsTheSession)
{
    adoption->attachStreams();
    screen.current = Status::connected;
    tracker.promote(tracker.begin(QStringLiteral("linux"), QStringLiteral("rule"), QStringLiteral("proxy_only")));
    service->setConnecting(true);
    service->setConnecting(false);
    settle();
    EXPECT_EQ(screen.current, Status::disconnected);
    EXPECT_EQ(screen.zeroedRates, 1);
    const auto ended = sent("connection_session_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["event_data"]["outcome"], "auto_reconnect_failed");
}

TEST_F(TunnelAdoptionTest, AnUnexpectedDropWhileHiddenShowsOneNotification)
{
    adoption->attachStreams();
    service->setConnected(true);
    screen.current = Status::connected;
    windowVisible = false;
    service->setConnected(false);
    settle();
    ASSERT_EQ(notifications.shown.size(), 1);
    EXPECT_EQ(notifications.shown[0].title, QStringLiteral("Connection lost"));
    EXPECT_EQ(notifications.shown[0].body, QStringLiteral("The VPN connection dropped unexpectedly."));
    EXPECT_FALSE(notifications.shown[0].silent);
    EXPECT_FALSE(notifications.shown[0].id.isEmpty());
    EXPECT_EQ(screen.current, Status::disconnected);
    EXPECT_EQ(tray, (QList<bool> { true, false }));
    EXPECT_EQ(sent("connection_session_ended").size(), 0u); // no session was open
}

TEST_F(TunnelAdoptionTest, AnUnexpectedDropWhileVisibleShowsNone)
{
    adoption->attachStreams();
    service->setConnected(true);
    screen.current = Status::connected;
    service->setConnected(false);
    settle();
    EXPECT_TRUE(notifications.shown.isEmpty());
    EXPECT_EQ(screen.current, Status::disconnected);
}

TEST_F(TunnelAdoptionTest, ADropWithinHalfASecondOfTheLastResultIsIgnored)
{
    adoption->attachStreams();
    service->setConnected(true);
    screen.current = Status::connected;
    screen.sinceChange = 499ms;
    windowVisible = false;
    service->setConnected(false);
    settle();
    EXPECT_EQ(screen.current, Status::connected);
    EXPECT_TRUE(notifications.shown.isEmpty());
}

TEST_F(TunnelAdoptionTest, AConnectThatFinishedWithoutTheScreenIsShown)
{
    adoption->attachStreams();
    service->setConnected(true);
    EXPECT_EQ(screen.current, Status::connected);
    EXPECT_EQ(screen.statusChanges, 1);
}

TEST_F(TunnelAdoptionTest, ARefusedNotificationIsLoggedAndDropped)
{
    notifications.refuse = true;
    Future<void> done = adoption->notifyUnexpectedDisconnect();
    settle();
    ASSERT_TRUE(done.isReady());
    EXPECT_FALSE(done.hasError());
    EXPECT_TRUE(log.contains(QStringLiteral("[ConnectionMixin] Failed to deliver unexpected-disconnect toast: ")));
}

TEST_F(TunnelAdoptionTest, AGoneScreenIsLeftAlone)
{
    adoption->attachStreams();
    screen.isMounted = false;
    service->setConnected(true);
    service->setConnecting(true);
    EXPECT_EQ(screen.current, Status::disconnected);
    EXPECT_EQ(tunnelActive, QList<bool> { true }); // the entry pool still hears it
}

} // namespace
