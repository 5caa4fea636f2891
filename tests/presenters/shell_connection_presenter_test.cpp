#include "app/presenters/shell_connection_presenter.h"
#include "app/presenters/shell_tunnel_status_screen.h"
#include "tests/support/drive.h"
#include "tests/support/fake_shell_connection.h"
#include "tests/support/fixtures.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// "connected", "error", ... for readable expectations.
QString statusName(ShellStatus status)
{
    return toString(status).mid(QStringLiteral("ShellStatus.").size());
}

class ShellConnectionPresenterTest : public VirtualTimeTest {
protected:
    ShellConnectionPresenterTest()
        : rig(clock())
    {
    }

    ShellConnectionPresenter& p() { return *rig.presenter; }
    QString status() { return statusName(p().status()); }

    ShellConnectionRig rig;
};

TEST_F(ShellConnectionPresenterTest, APendingCleanupIsPresentedByWhetherTheUserWaits)
{
    struct Case {
        bool cleanupPending;
        std::optional<int> pendingAction;
        ShellStatus before;
        const char* status;
        const char* line;
        bool busy;
    };
    const Case cases[] = {
        { true, std::nullopt, ShellStatus::connected, "disconnecting", "Disconnect...", true },
        { true, 1, ShellStatus::connecting, "connecting", "before", true },
        { false, std::nullopt, ShellStatus::disconnecting, "disconnected", "Disconnected", false },
        { false, 1, ShellStatus::disconnecting, "disconnecting", "before", false },
        { false, std::nullopt, ShellStatus::error, "error", "before", false },
        { false, std::nullopt, ShellStatus::connected, "connected", "before", false },
    };
    for (const Case& c : cases) {
        ShellConnectionRig local(clock());
        ShellConnectionPresenter& presenter = *local.presenter;
        presenter.setBusy(false);
        if (c.pendingAction)
            presenter.setPendingAction(presenter.beginConnectAttempt());
        switch (c.before) {
        case ShellStatus::connected:
            presenter.presentAdoptedConnected();
            break;
        case ShellStatus::connecting:
            presenter.presentConnectStarted();
            break;
        case ShellStatus::disconnecting:
            presenter.presentDisconnectStarted();
            break;
        default:
            presenter.presentError(QStringLiteral("x"));
        }
        presenter.presentStatusLine(QStringLiteral("before"));
        local.tunnel.cleanupPending = c.cleanupPending;
        presenter.updateTransitionPresentation(c.cleanupPending);
        clock().runDue();
        SCOPED_TRACE(c.status);
        EXPECT_EQ(statusName(presenter.status()), QString::fromUtf8(c.status));
        EXPECT_EQ(presenter.statusText(), QString::fromUtf8(c.line));
        EXPECT_EQ(presenter.busy(), c.busy);
        if (c.cleanupPending) {
            EXPECT_FALSE(presenter.statsTickerRunning());
        }
    }
}

TEST_F(ShellConnectionPresenterTest, TheTickerTurnsTheCoresRatesIntoUptimeAndTotalsEverySecond)
{
    QSignalSpy ticks(&p(), &ShellConnectionPresenter::trafficChanged);
    QSignalSpy rebuilds(&p(), &ShellConnectionPresenter::changed);
    p().presentAdoptedConnected();
    rebuilds.clear();
    rig.rates = { 0.5, 2.0 };
    clock().advance(Duration(3000));
    EXPECT_EQ(ticks.count(), 3);
    EXPECT_EQ(p().uptimeSeconds(), 3);
    EXPECT_DOUBLE_EQ(p().uploadTotalMb(), 1.5);
    EXPECT_DOUBLE_EQ(p().downloadTotalMb(), 6.0);
    EXPECT_EQ(p().traffic().uptimeSeconds, 3);
    EXPECT_DOUBLE_EQ(p().traffic().downloadRate, 2.0);
    EXPECT_EQ(rebuilds.count(), 0); // the page listens to the traffic value instead

    p().presentReconnecting();
    EXPECT_FALSE(p().statsTickerRunning());
    clock().advance(Duration(3000));
    EXPECT_EQ(ticks.count(), 3);
}

TEST_F(ShellConnectionPresenterTest, ALateTickStillCountsEveryByteSinceThePreviousReading)
{
    // The core's rates are averages since its previous reading: 2 MiB/s read 2.5 s after the
    // last reading moved 5 MiB, not 2.
    p().presentAdoptedConnected();
    p().stopStatsTicker();
    rig.rates = { 0, 0 };
    drive(clock(), p().statsTick());
    rig.rates = { 0.5, 2.0 };
    clock().advance(Duration(2500));
    drive(clock(), p().statsTick());
    EXPECT_DOUBLE_EQ(p().uploadTotalMb(), 1.25);
    EXPECT_DOUBLE_EQ(p().downloadTotalMb(), 5.0);
    // A tick skipped while the shell was away leaves its time to the next reading.
    p().setShown(false);
    clock().advance(Duration(1000));
    drive(clock(), p().statsTick());
    p().setShown(true);
    clock().advance(Duration(1000));
    drive(clock(), p().statsTick());
    EXPECT_DOUBLE_EQ(p().downloadTotalMb(), 9.0);
}

TEST_F(ShellConnectionPresenterTest, ATickDoesNothingUnlessConnectedAndNeverOverlaps)
{
    int reads = 0;
    Completer<std::pair<double, double>> slow;
    ShellConnectionPresenter::Neighbours n;
    n.clock = &clock();
    n.trafficRates = [&] {
        ++reads;
        return slow.future();
    };
    ShellConnectionPresenter presenter(*rig.nodes, rig.texts.texts(), n);
    drive(clock(), presenter.statsTick());
    EXPECT_EQ(reads, 0);
    presenter.presentAdoptedConnected();
    presenter.stopStatsTicker();
    Future<void> first = presenter.statsTick();
    Future<void> second = presenter.statsTick();
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(reads, 1);
    slow.failWith(AppError(QStringLiteral("core"), QStringLiteral("counters unavailable")));
    EXPECT_TRUE(first.hasError()); // passed on, and the next tick may run again
    slow = Completer<std::pair<double, double>>();
    Future<void> third = presenter.statsTick();
    EXPECT_EQ(reads, 2);
    slow.complete(std::pair<double, double>(1, 1));
    EXPECT_TRUE(third.isReady());
}

TEST_F(ShellConnectionPresenterTest, HistoryKeepsConnectionsOfASecondOrWithTraffic)
{
    rig.nodes->setCurrentNode(shellTestNode(QStringLiteral("Tokyo")));
    p().presentAdoptedConnected();
    p().stopStatsTicker();
    clock().advance(Duration(500));
    drive(clock(), p().recordConnectionHistory());
    EXPECT_TRUE(rig.history.isEmpty());
    EXPECT_FALSE(p().connectedSince());

    p().presentAdoptedConnected();
    p().stopStatsTicker();
    clock().advance(Duration(1000));
    drive(clock(), p().recordConnectionHistory());
    ASSERT_EQ(rig.history.size(), 1);
    EXPECT_EQ(rig.history.first().nodeName, u"Tokyo"_s);
    EXPECT_EQ(rig.history.first().durationSeconds, 1);
    EXPECT_EQ(rig.history.first().protocol, u"shadowsocks"_s);

    // Traffic alone is enough, and a node without a name is "Unknown".
    rig.nodes->setCurrentNode(shellTestNode(QString()));
    p().presentAdoptedConnected();
    rig.rates = { 0.01, 0 };
    clock().advance(Duration(1000));
    p().stopStatsTicker();
    EXPECT_GT(p().uploadTotalMb(), 0.0001);
    drive(clock(), p().recordConnectionHistory());
    ASSERT_EQ(rig.history.size(), 2);
    EXPECT_EQ(rig.history.first().nodeName, u"Unknown"_s);
    EXPECT_DOUBLE_EQ(p().uploadTotalMb(), 0);

    // Without a connected period nothing is recorded.
    drive(clock(), p().recordConnectionHistory());
    EXPECT_EQ(rig.history.size(), 2);
}

TEST_F(ShellConnectionPresenterTest, ADisconnectCompletionRunsOnceForEveryCaller)
{
    int writes = 0;
    Completer<bool> stored;
    ShellConnectionPresenter::Neighbours n;
    n.clock = &clock();
    n.storeHistory = [&](ConnectionHistoryEntry) {
        ++writes;
        return stored.future();
    };
    QStringList ended;
    n.endConnectionSession = [&](const QString& reason) { ended.append(reason); };
    ShellConnectionPresenter presenter(*rig.nodes, rig.texts.texts(), n);
    presenter.presentAdoptedConnected();
    clock().advance(Duration(2000));
    Future<void> first = presenter.completeDisconnect();
    Future<void> second = presenter.completeDisconnect();
    EXPECT_TRUE(first.sameAs(second));
    stored.complete(true);
    drive(clock(), first);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(ended, QStringList { u"disconnected"_s });
    EXPECT_EQ(statusName(presenter.status()), u"disconnected"_s);
    EXPECT_EQ(presenter.uptimeSeconds(), 0);
    // Once it ended, a new completion may start.
    EXPECT_FALSE(presenter.completeDisconnect().sameAs(first));
}

TEST_F(ShellConnectionPresenterTest, TheHomePageSeesConnectingWhileTheUserWaits)
{
    p().setBusy(true);
    p().presentError(QStringLiteral("x"));
    HomeConnectionState state = p().homeConnectionState();
    EXPECT_TRUE(state.connecting);
    EXPECT_TRUE(state.failed);
    p().presentDisconnectStarted();
    state = p().homeConnectionState();
    EXPECT_FALSE(state.connecting);
    EXPECT_TRUE(state.disconnecting);
    EXPECT_EQ(state.statusMessage, u"Disconnect..."_s);
    rig.tunnel.cleanupPending = true;
    EXPECT_TRUE(p().homeConnectionState().cleanupPending);
}

// A normal disconnect has its teardown pending for a moment: only one that outlasts the
// disconnect's 5 s wait is shown as needing a retry.
TEST_F(ShellConnectionPresenterTest, APendingTeardownIsOfferedForRetryOnlyAfterTheDisconnectsWait)
{
    QSignalSpy changes(&p(), &ShellConnectionPresenter::changed);
    p().presentDisconnectStarted();
    rig.tunnel.cleanupPending = true;
    EXPECT_TRUE(p().homeConnectionState().disconnectWaitRunning);
    advance(Duration(4999));
    EXPECT_TRUE(p().homeConnectionState().disconnectWaitRunning);
    const qsizetype before = changes.size();
    advance(Duration(1));
    EXPECT_FALSE(p().homeConnectionState().disconnectWaitRunning);
    EXPECT_GT(changes.size(), before) << "the page is rebuilt when the retry becomes available";
    EXPECT_TRUE(p().homeConnectionState().cleanupPending);
}

// A stop that never confirms: long after the core's own retries (2, 5 and 10 s) are spent the
// status still says the teardown is unfinished, and the connect button still takes a press that
// asks for one more cleanup pass.
TEST_F(ShellConnectionPresenterTest, AFailedStopLeavesTheRetryOnTheConnectButton)
{
    // The home page offers the retry for exactly this: disconnecting, not connecting, cleanup
    // pending (the button's own test covers that mapping).
    auto retryOffered = [this] {
        const HomeConnectionState state = p().homeConnectionState();
        return state.disconnecting && !state.connecting && !state.connected && state.cleanupPending;
    };
    p().presentAdoptedConnected();
    rig.tunnel.connected = true;
    rig.tunnel.disconnectConfirmed = false;
    rig.tunnel.disconnectLeavesCleanup = true;
    rig.tunnel.cleanupSettles = false;
    drive(clock(), rig.mixin->toggleConnection());
    ASSERT_EQ(rig.tunnel.disconnects, 1);
    clock().advance(Duration(2000 + 5000 + 10000 + 5000));
    EXPECT_EQ(status(), u"disconnecting"_s);
    EXPECT_EQ(p().statusText(), u"Disconnect..."_s);
    EXPECT_TRUE(retryOffered());

    for (int press = 1; press <= 2; ++press) {
        drive(clock(), rig.mixin->toggleConnection());
        EXPECT_EQ(rig.tunnel.cleanupWaits, press);
        EXPECT_EQ(rig.tunnel.disconnects, 1); // a retry is a cleanup, not a second disconnect
        EXPECT_EQ(status(), u"disconnecting"_s);
        EXPECT_TRUE(retryOffered());
    }

    // The cleanup finally confirms: the next press finishes the disconnect on screen.
    rig.tunnel.cleanupPending = false;
    p().updateTransitionPresentation(false);
    clock().runDue();
    EXPECT_EQ(status(), u"disconnected"_s);
    EXPECT_FALSE(p().busy());
}

// A core stop that is slow or hangs: while the disconnect waits the button shows progress, not
// the retry, and a press joins the teardown instead of starting another; a stop that returns
// in time ends as disconnected, one that outlasts the wait leaves the retry on the button until
// the retained cleanup settles, which the screen then finishes without another press.
TEST_F(ShellConnectionPresenterTest, ASlowOrHangingStopKeepsAControlAndEndsOnScreenWhenItSettles)
{
    for (const bool outlastsTheWait : { false, true }) {
        SCOPED_TRACE(outlastsTheWait ? "hangs" : "slow");
        ShellConnectionRig local(clock());
        ShellConnectionPresenter& presenter = *local.presenter;
        auto state = [&] { return presenter.homeConnectionState(); };
        presenter.presentAdoptedConnected();
        local.tunnel.connected = true;
        local.tunnel.holdDisconnect = true;
        local.tunnel.cleanupSettles = false;
        const Future<void> press = local.mixin->toggleConnection();
        clock().runDue();
        ASSERT_TRUE(local.tunnel.pendingDisconnect);
        EXPECT_EQ(statusName(presenter.status()), u"disconnecting"_s);
        EXPECT_TRUE(state().disconnectWaitRunning) << "no retry while the user's own disconnect still waits";
        drive(clock(), local.mixin->toggleConnection());
        EXPECT_EQ(local.tunnel.disconnects, 1);
        EXPECT_EQ(local.tunnel.cleanupWaits, 1) << "a press during the teardown joins it";

        if (!outlastsTheWait) {
            local.tunnel.cleanupPending = false;
            local.tunnel.connected = false;
            local.tunnel.pendingDisconnect->complete(true);
            drive(clock(), press);
            EXPECT_EQ(statusName(presenter.status()), u"disconnected"_s);
            EXPECT_FALSE(presenter.busy());
            continue;
        }
        local.tunnel.pendingDisconnect->complete(false);
        drive(clock(), press);
        clock().advance(Duration(60000));
        EXPECT_EQ(statusName(presenter.status()), u"disconnecting"_s);
        EXPECT_EQ(presenter.statusText(), u"Disconnect..."_s);
        EXPECT_FALSE(state().disconnectWaitRunning);
        EXPECT_TRUE(state().disconnecting && state().cleanupPending && !state().connecting) << "the retry is offered";
        drive(clock(), local.mixin->toggleConnection());
        EXPECT_EQ(local.tunnel.disconnects, 1);
        EXPECT_EQ(local.tunnel.cleanupWaits, 2);
        EXPECT_EQ(statusName(presenter.status()), u"disconnecting"_s);

        // The core returns: the cleanup-pending stream's false finishes the disconnect on screen.
        local.tunnel.cleanupPending = false;
        local.tunnel.connected = false;
        presenter.updateTransitionPresentation(false);
        clock().runDue();
        EXPECT_EQ(statusName(presenter.status()), u"disconnected"_s);
        EXPECT_FALSE(presenter.busy());
    }
}

TEST_F(ShellConnectionPresenterTest, TheWaitBudgetIsLongerInTunMode)
{
    EXPECT_EQ(p().connectWaitBudget(), Duration(15000));
    EXPECT_EQ(p().tunPreflightIfTunMode(), WindowsTunPreflightStatus::notApplicable);
    rig.tunnel.tunnelMode = TunnelMode::tun;
    EXPECT_EQ(p().connectWaitBudget(), Duration(30000));
    EXPECT_EQ(p().tunPreflightIfTunMode(), WindowsTunPreflightStatus::ready);
}

TEST_F(ShellConnectionPresenterTest, AShellThatIsGoneChangesNothing)
{
    QSignalSpy rebuilds(&p(), &ShellConnectionPresenter::changed);
    p().setShown(false);
    p().presentConnectStarted();
    p().presentError(QStringLiteral("late"));
    p().setBusy(true);
    EXPECT_EQ(status(), u"disconnected"_s);
    EXPECT_TRUE(p().busy()); // the flag itself still follows
    EXPECT_EQ(rebuilds.count(), 0);
    p().showToast(ShellToastKind::error, QStringLiteral("late"));
    EXPECT_TRUE(rig.texts.toasts.isEmpty());
}

} // namespace

namespace {

TEST_F(ShellConnectionPresenterTest, TheAdoptionSeesTheShellThroughItsScreenState)
{
    ShellTunnelStatusScreen screen(p(), *rig.nodes, [] {
        return TunnelStatusScreen::Texts { u"Connected"_s, u"Disconnected"_s, u"Connecting..."_s, {}, {} };
    });
    EXPECT_EQ(screen.sinceLastStatusChange(), std::nullopt);
    p().presentError(u"boom"_s);
    EXPECT_EQ(screen.status(), TunnelStatusScreen::Status::disconnected); // a failed connect left nothing up
    screen.show(TunnelStatusScreen::Status::connected, screen.texts().connected);
    screen.markConnectedSince();
    screen.startStatsTicker();
    screen.noteStatusChange();
    EXPECT_EQ(statusName(p().status()), u"connected"_s);
    EXPECT_EQ(p().statusText(), u"Connected"_s);
    EXPECT_TRUE(p().connectedSince());
    EXPECT_TRUE(p().statsTickerRunning());
    clock().advance(Duration(700));
    EXPECT_EQ(screen.sinceLastStatusChange(), Duration(700));
    screen.setToggling(true);
    EXPECT_TRUE(p().busy());
    EXPECT_FALSE(screen.actionPending());
    p().setPendingAction(p().beginConnectAttempt());
    EXPECT_TRUE(screen.actionPending());
    EXPECT_EQ(screen.failureText(u"x"_s), u"failure[x]"_s);
}

} // namespace
