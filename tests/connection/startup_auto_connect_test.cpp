#include "app/connection/startup_auto_connect.h"
#include "app/log/connection_session.h"
#include "app/log/connection_session_tracker.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

ServerNode node(const char* name)
{
    return ServerNode(QStringLiteral("127.0.0.1"), QString::fromLatin1(name), 8388, QStringLiteral("ss"), Json::object());
}

class StartupAutoConnectTest : public VirtualTimeTest {
protected:
    // The probes the time-out gave up on still end, while the auto-connect exists.
    ~StartupAutoConnectTest() override
    {
        for (Completer<bool>& probe : hungProbes)
            probe.complete(false);
        auto_.reset();
    }

    StartupAutoConnect::Neighbours neighbours()
    {
        StartupAutoConnect::Neighbours n;
        n.autoConnectOn = [this] { return switchOn; };
        n.lastUsedNode = [this] { return lastNode; };
        n.globalRoute = [this] { return global; };
        n.tunnelMode = [] { return TunnelMode::tun; };
        n.killSwitchEngaged = [this] { return killSwitch; };
        n.sessions = &tracker;
        n.report = [this](std::shared_ptr<ConnectionSession> s, TelemetryEventType type, QString outcome) {
            events << telemetryEventWireName(type) + QStringLiteral(":") + outcome;
            reportedSessions << s;
            return Future<void>::ready();
        };
        n.fail = [this](std::shared_ptr<ConnectionSession> s, QString outcome) {
            if (!tracker.discard(s))
                return false;
            events << QStringLiteral("connection_session_failed:") + outcome;
            return true;
        };
        n.fetchNodes = [this] {
            steps << QStringLiteral("fetch");
            return nodes.future();
        };
        n.egressRecovery = [this](QList<ServerNode>) {
            steps << QStringLiteral("egress");
            return Future<bool>::ready(egressOk);
        };
        n.tunnelConnected = [this] { return connected; };
        n.busyProbe = [this] {
            if (probeHangs) {
                hungProbes.emplace_back();
                return hungProbes.back().future();
            }
            return Future<bool>::ready(connected);
        };
        n.connectPreflight = [this](bool busy) {
            steps << (busy ? QStringLiteral("preflight:busy") : QStringLiteral("preflight:idle"));
            return Future<void>::ready();
        };
        n.setTunnelActive = [this](bool active) { steps << (active ? QStringLiteral("active") : QStringLiteral("inactive")); };
        n.connect = [this](ServerNode target, QString sessionId, RouteMode mode) {
            steps << QStringLiteral("connect:") + target.name() + QStringLiteral(":") + routeModeName(mode);
            connectSessionId = sessionId;
            if (connectThrows)
                return Future<bool>::failed(std::make_exception_ptr(AppError(QStringLiteral("test"), QStringLiteral("core died"))));
            connected = connectAnswer;
            return Future<bool>::ready(connectAnswer);
        };
        n.platform = QStringLiteral("linux");
        n.clock = &clock();
        return n;
    }

    // Runs with the node list delivered after `listDelay`; the outcome once it is ready.
    std::optional<QString> runWith(Duration listDelay = 0s)
    {
        auto_ = std::make_unique<StartupAutoConnect>(neighbours());
        Future<std::optional<QString>> running = toFuture(auto_->run([this] { return permit; }));
        advance(listDelay);
        if (!nodes.future().isReady())
            nodes.complete(QList<ServerNode> { node("Osaka"), node("Tokyo") });
        advance(2s);
        EXPECT_TRUE(running.isReady());
        return running.isReady() ? running.result() : std::nullopt;
    }

    ConnectionSessionTracker tracker;
    std::unique_ptr<StartupAutoConnect> auto_;
    Completer<QList<ServerNode>> nodes;
    bool switchOn = true;
    std::optional<QString> lastNode = QStringLiteral("Tokyo");
    bool global = false;
    bool killSwitch = false;
    bool egressOk = true;
    bool connected = false;
    bool probeHangs = false;
    std::vector<Completer<bool>> hungProbes;
    bool connectAnswer = true;
    bool connectThrows = false;
    bool permit = true;
    QString connectSessionId;
    QStringList events, steps;
    QList<std::shared_ptr<ConnectionSession>> reportedSessions;
};

TEST_F(StartupAutoConnectTest, ConnectsTheLastUsedNodeAndReportsTheSessionConnected)
{
    EXPECT_EQ(runWith(), QStringLiteral("startup_auto_connect"));
    EXPECT_EQ(steps,
        (QStringList { QStringLiteral("fetch"), QStringLiteral("egress"), QStringLiteral("preflight:idle"), QStringLiteral("active"),
            QStringLiteral("connect:Tokyo:rule"), QStringLiteral("active") }));
    EXPECT_EQ(events,
        (QStringList { QStringLiteral("connection_session_start:startup_auto_connect"),
            QStringLiteral("connection_session_connected:startup_auto_connect") }));
    ASSERT_FALSE(reportedSessions.isEmpty());
    const std::shared_ptr<ConnectionSession> session = reportedSessions.first();
    EXPECT_EQ(session->platform, QStringLiteral("linux"));
    EXPECT_EQ(session->routeMode, QStringLiteral("rule"));
    EXPECT_EQ(session->tunnelMode, QStringLiteral("tun"));
    EXPECT_EQ(connectSessionId, session->id);
    EXPECT_EQ(tracker.currentId(), session->id);
}

TEST_F(StartupAutoConnectTest, AReplacedCurrentSessionIsReportedEndedBeforeTheNewOneConnected)
{
    std::shared_ptr<ConnectionSession> old = tracker.begin(QStringLiteral("linux"), QStringLiteral("rule"), QStringLiteral("tun"));
    tracker.promote(old);
    global = true;
    EXPECT_EQ(runWith(), QStringLiteral("startup_auto_connect"));
    EXPECT_TRUE(steps.contains(QStringLiteral("connect:Tokyo:global")));
    EXPECT_EQ(events,
        (QStringList { QStringLiteral("connection_session_start:startup_auto_connect"),
            QStringLiteral("connection_session_ended:replaced_by_startup_auto_connect"),
            QStringLiteral("connection_session_connected:startup_auto_connect") }));
    EXPECT_EQ(reportedSessions.at(1), old);
}

TEST_F(StartupAutoConnectTest, SkippedWithoutAnyRecordWhenSwitchNodeNamePermitOrKillSwitchSayNo)
{
    struct Row {
        const char* name;
        bool switchOn;
        std::optional<QString> lastNode;
        bool permit;
        bool killSwitch;
    };
    const Row rows[] = {
        { "switch off", false, QStringLiteral("Tokyo"), true, false },
        { "no last node", true, std::nullopt, true, false },
        { "empty last node", true, QString(), true, false },
        { "no permit", true, QStringLiteral("Tokyo"), false, false },
        { "kill switch", true, QStringLiteral("Tokyo"), true, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        switchOn = row.switchOn;
        lastNode = row.lastNode;
        permit = row.permit;
        killSwitch = row.killSwitch;
        events.clear();
        steps.clear();
        auto_ = std::make_unique<StartupAutoConnect>(neighbours());
        Future<std::optional<QString>> running = toFuture(auto_->run([this] { return permit; }));
        advance(1s);
        ASSERT_TRUE(running.isReady());
        EXPECT_EQ(running.result(), std::nullopt);
        EXPECT_TRUE(events.isEmpty());
        EXPECT_TRUE(steps.isEmpty());
        EXPECT_FALSE(tracker.hasSessions());
    }
}

TEST_F(StartupAutoConnectTest, EachWayOutReportsTheSessionFailedWithItsOutcomeAndConnectsNothing)
{
    struct Row {
        const char* name;
        const char* lastNode;
        bool egressOk;
        bool connectedByHand;
        const char* outcome;
    };
    const Row rows[] = {
        { "node not in the list", "Paris", true, false, "startup_last_node_missing" },
        { "egress recovery unresolved", "Tokyo", false, false, "startup_egress_recovery_blocked" },
        { "user connected by hand meanwhile", "Tokyo", true, true, "startup_already_connected" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConnectionSessionTracker fresh;
        tracker = std::move(fresh);
        nodes = Completer<QList<ServerNode>>();
        lastNode = QString::fromLatin1(row.lastNode);
        egressOk = row.egressOk;
        connected = row.connectedByHand;
        events.clear();
        steps.clear();
        EXPECT_EQ(runWith(), QString::fromLatin1(row.outcome));
        EXPECT_EQ(events.last(), QStringLiteral("connection_session_failed:") + QString::fromLatin1(row.outcome));
        EXPECT_FALSE(steps.join(QLatin1Char(' ')).contains(QStringLiteral("connect:")));
        EXPECT_FALSE(tracker.hasSessions());
    }
}

TEST_F(StartupAutoConnectTest, ALogoutWhileTheNodeListLoadsSupersedesTheConnect)
{
    auto_ = std::make_unique<StartupAutoConnect>(neighbours());
    Future<std::optional<QString>> running = toFuture(auto_->run([this] { return permit; }));
    advance(1s);
    permit = false; // revoked by the logout
    nodes.complete(QList<ServerNode> { node("Tokyo") });
    advance(1s);
    ASSERT_TRUE(running.isReady());
    EXPECT_EQ(running.result(), QStringLiteral("startup_auto_connect_superseded"));
    EXPECT_EQ(events.last(), QStringLiteral("connection_session_failed:startup_auto_connect_superseded"));
    EXPECT_EQ(steps, QStringList { QStringLiteral("fetch") });
}

TEST_F(StartupAutoConnectTest, AUserConnectSupersedesTheRunningAutoConnectButNotALaterOne)
{
    auto_ = std::make_unique<StartupAutoConnect>(neighbours());
    Future<std::optional<QString>> running = toFuture(auto_->run([this] { return permit; }));
    advance(1s);
    StartupAutoConnect::supersedeStartupAutoConnect(); // the user pressed connect
    nodes.complete(QList<ServerNode> { node("Tokyo") });
    advance(1s);
    ASSERT_TRUE(running.isReady());
    EXPECT_EQ(running.result(), QStringLiteral("startup_auto_connect_superseded"));
    EXPECT_EQ(events.last(), QStringLiteral("connection_session_failed:startup_auto_connect_superseded"));
    EXPECT_EQ(steps, QStringList { QStringLiteral("fetch") });

    // A supersede while no run is pending does nothing to the next run.
    StartupAutoConnect::supersedeStartupAutoConnect();
    tracker = ConnectionSessionTracker();
    nodes = Completer<QList<ServerNode>>();
    events.clear();
    steps.clear();
    EXPECT_EQ(runWith(), QStringLiteral("startup_auto_connect"));
    EXPECT_TRUE(steps.contains(QStringLiteral("connect:Tokyo:rule")));
}

TEST_F(StartupAutoConnectTest, AUserConnectDuringTheBusyProbeKeepsTheAutoConnectFromConnecting)
{
    probeHangs = true;
    auto_ = std::make_unique<StartupAutoConnect>(neighbours());
    Future<std::optional<QString>> running = toFuture(auto_->run([this] { return permit; }));
    nodes.complete(QList<ServerNode> { node("Tokyo") });
    advance(100ms); // inside the 500 ms busy probe
    StartupAutoConnect::supersedeStartupAutoConnect();
    advance(1s);
    ASSERT_TRUE(running.isReady());
    EXPECT_EQ(running.result(), QStringLiteral("startup_auto_connect_superseded"));
    EXPECT_FALSE(steps.join(QLatin1Char(' ')).contains(QStringLiteral("connect:")));
}

TEST_F(StartupAutoConnectTest, AFailedOrThrowingConnectEndsTheSessionFailed)
{
    connectAnswer = false;
    EXPECT_EQ(runWith(), QStringLiteral("startup_auto_connect_failed"));
    EXPECT_EQ(events.last(), QStringLiteral("connection_session_failed:startup_auto_connect_failed"));

    tracker = ConnectionSessionTracker();
    nodes = Completer<QList<ServerNode>>();
    events.clear();
    steps.clear();
    connectThrows = true;
    EXPECT_EQ(runWith(), QStringLiteral("startup_auto_connect_exception"));
    EXPECT_EQ(events.last(), QStringLiteral("connection_session_failed:startup_auto_connect_exception"));
    // The tunnel-active flag is settled after a failed connect too.
    EXPECT_EQ(steps.mid(steps.size() - 2), (QStringList { QStringLiteral("connect:Tokyo:rule"), QStringLiteral("inactive") }));
    EXPECT_FALSE(tracker.hasSessions());
}

TEST_F(StartupAutoConnectTest, AHangingBusyProbeCostsHalfASecondAndCountsAsBusy)
{
    probeHangs = true;
    auto_ = std::make_unique<StartupAutoConnect>(neighbours());
    Future<std::optional<bool>> guarded = toFuture(auto_->runGuardedConnect([] { return true; }, [] { return Future<bool>::ready(true); }));
    advance(499ms);
    EXPECT_TRUE(steps.isEmpty());
    advance(1ms);
    EXPECT_EQ(steps, (QStringList { QStringLiteral("preflight:busy"), QStringLiteral("active") }));
    advance(500ms);
    ASSERT_TRUE(guarded.isReady());
    EXPECT_EQ(guarded.result(), std::optional<bool>(true));
    EXPECT_EQ(steps.last(), QStringLiteral("active")); // the second probe timed out too: busy
}

TEST_F(StartupAutoConnectTest, APermitEndingBeforeTheConnectConnectsNothing)
{
    bool valid = true;
    int connects = 0;
    auto_ = std::make_unique<StartupAutoConnect>(neighbours());
    probeHangs = true;
    Future<std::optional<bool>> guarded = toFuture(auto_->runGuardedConnect([&valid] { return valid; },
        [&connects] {
            ++connects;
            return Future<bool>::ready(true);
        }));
    valid = false;
    advance(1s);
    ASSERT_TRUE(guarded.isReady());
    EXPECT_EQ(guarded.result(), std::nullopt);
    EXPECT_EQ(connects, 0);
    EXPECT_TRUE(steps.isEmpty());
}

} // namespace
