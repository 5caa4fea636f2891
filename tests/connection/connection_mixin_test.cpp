/*
 * Presses the connect button and chooses nodes against a fake tunnel on a virtual clock, then
 * compares what the user sees with what the tunnel was asked to do. A test first sets the fake's
 * answers, then calls toggleConnection for the button or connectNode, whose flag separates an
 * explicit choice from an automatic one. drive moves the clock until the returned future is ready;
 * tests of a state in between keep the future and advance the clock themselves. The status line,
 * the toasts and the session log are separate outputs of one attempt, so they are checked
 * separately.
 */
#include "app/connection/connection_mixin.h"
#include "tests/support/drive.h"
#include "tests/support/fake_shell_connection.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// "connected", "error", ... for readable expectations.
QString statusName(ShellStatus status)
{
    // Cuts the enum prefix by its length, so "ShellStatus.error" becomes "error".
    return toString(status).mid(QStringLiteral("ShellStatus.").size());
}

// Every test gets a fresh rig, so no node, toast or log entry carries over from one test to the
// next.
class ConnectionMixinTest : public VirtualTimeTest {
protected:
    // The base class is constructed before the members, so its clock already exists when the rig
    // takes it.
    ConnectionMixinTest()
        : rig(clock())
    {
    }

    // Sets the current node without connecting, as the starting point for a press of the button.
    void select(const ServerNode& node) { rig.nodes->setCurrentNode(node); }
    // Runs the press to its end. It cannot show a waiting state, so tests of one call
    // toggleConnection directly.
    void toggle() { drive(clock(), rig.mixin->toggleConnection()); }
    QString status() const { return statusName(rig.presenter->status()); }
    QString line() const { return rig.presenter->statusText(); }

    ShellConnectionRig rig;
    ServerNode a = shellTestNode(QStringLiteral("A"));
    ServerNode b = shellTestNode(QStringLiteral("B"), QStringLiteral("127.0.0.2"));
};

TEST_F(ConnectionMixinTest, TheButtonConnectsTheSelectedNodeAndShowsItWithTheRoute)
{
    select(a);
    rig.tunnel.applied = RouteMode::global;
    toggle();
    EXPECT_EQ(status(), u"connected"_s);
    EXPECT_EQ(line(), u"Connected A (Global)"_s);
    EXPECT_FALSE(rig.presenter->busy());
    EXPECT_FALSE(rig.presenter->pendingActionId());
    EXPECT_TRUE(rig.presenter->connectedSince());
    EXPECT_TRUE(rig.presenter->statsTickerRunning());
    EXPECT_EQ(rig.shownRoute, RouteMode::global); // a connect that ran global is shown so
    // Compares the whole log, so an extra or reordered entry fails as well.
    EXPECT_EQ(rig.sessionLog, (QStringList { u"start:explicit_connect"_s, u"connected:connected"_s }));
    // Calling last() on an empty list is invalid, so this check has to stop the test first.
    ASSERT_FALSE(rig.tunnel.tunnelActive.isEmpty());
    EXPECT_TRUE(rig.tunnel.tunnelActive.last());
}

TEST_F(ConnectionMixinTest, WithoutASelectedNodeTheFreshListsFirstNodeIsConnected)
{
    // B is put before A, so connecting to B shows that the list's own order decides.
    rig.tunnel.fetched = { b, a };
    toggle();
    EXPECT_EQ(rig.tunnel.fetches, 1);
    ASSERT_EQ(rig.tunnel.connectedNodes.size(), 1);
    EXPECT_EQ(rig.tunnel.connectedNodes.first().name(), u"B"_s);
    ASSERT_TRUE(rig.nodes->currentNode());
    EXPECT_EQ(rig.nodes->currentNode()->name(), u"B"_s);
    EXPECT_EQ(status(), u"connected"_s);
}

TEST_F(ConnectionMixinTest, AnEmptyListIsRefusedWithTheNoServersText)
{
    toggle();
    EXPECT_EQ(status(), u"error"_s);
    EXPECT_EQ(line(), u"No servers available\nTrace ID: trace-connect-node-discovery"_s);
    EXPECT_TRUE(rig.tunnel.connectedNodes.isEmpty());
    EXPECT_EQ(rig.sessionLog.last(), u"failed:no_nodes"_s);
    ASSERT_EQ(rig.texts.toasts.size(), 1);
    // An empty list is only a warning, while a failed connect gives an error toast.
    EXPECT_EQ(rig.texts.toasts.first().kind, ShellToastKind::warning);
    EXPECT_FALSE(rig.presenter->busy());
}

TEST_F(ConnectionMixinTest, TheAccountChecksRefuseBeforeAnythingStarts)
{
    struct Case {
        // Read against the rows, the figures are: loaded, plan, plan still valid, allowance, used.
        // The first row is both expired and at 100 of 100, and the expected line is "Plan
        // expired", so expiry is checked before traffic. In the second row 100 used of 100 already
        // refuses: the limit itself counts as used up.
        ShellAccountFigures account;
        const char* line; // empty: the connect goes on
        const char* sessionReason;
    };
    const Case cases[] = {
        { { true, 3, false, 100, 100 }, "Plan expired\nTrace ID: trace-connect-entitlement", "failed:subscription_expired" },
        { { true, 3, true, 100, 100 }, "Traffic used up\nTrace ID: trace-connect-entitlement", "failed:quota_exhausted" },
        { { true, 3, true, 100, 150 }, "Traffic used up\nTrace ID: trace-connect-entitlement", "failed:quota_exhausted" },
        { { true, 0, false, 100, 10 }, "", "connected:connected" }, // no plan is never expired
        { { true, 3, true, 0, 50 }, "", "connected:connected" }, // no allowance is never exhausted
        { { false, 3, false, 100, 100 }, "", "connected:connected" }, // not loaded yet
    };
    for (const Case& c : cases) {
        // A rig per case keeps the logs and toasts apart; only the clock is shared.
        ShellConnectionRig local(clock());
        local.nodes->setCurrentNode(a);
        local.account = c.account;
        drive(clock(), local.mixin->toggleConnection());
        SCOPED_TRACE(c.line);
        if (QString::fromUtf8(c.line).isEmpty()) {
            EXPECT_EQ(statusName(local.presenter->status()), u"connected"_s);
        } else {
            EXPECT_EQ(statusName(local.presenter->status()), u"error"_s);
            EXPECT_EQ(local.presenter->statusText(), QString::fromUtf8(c.line));
            EXPECT_TRUE(local.tunnel.connectedNodes.isEmpty());
            // A failed ASSERT leaves the whole test, so the remaining cases would not run.
            ASSERT_EQ(local.texts.toasts.size(), 1);
            EXPECT_EQ(local.texts.toasts.first().kind, ShellToastKind::warning);
            EXPECT_FALSE(local.presenter->busy());
        }
        EXPECT_EQ(local.sessionLog.last(), QString::fromUtf8(c.sessionReason));
    }
}

TEST_F(ConnectionMixinTest, TheKillSwitchLeavesTheShellDisconnectedWithItsText)
{
    select(a);
    rig.tunnel.killSwitch = true;
    toggle();
    // Unlike the other refusals this one ends in "disconnected" and not in "error", although the
    // toast is an error and the log says failed.
    EXPECT_EQ(status(), u"disconnected"_s);
    EXPECT_EQ(line(), u"Service paused by administrator. Please wait or contact support.\nTrace ID: trace-connect-kill-switch"_s);
    EXPECT_TRUE(rig.tunnel.connectedNodes.isEmpty());
    EXPECT_EQ(rig.sessionLog.last(), u"failed:kill_switch_refused"_s);
    ASSERT_EQ(rig.texts.toasts.size(), 1);
    EXPECT_EQ(rig.texts.toasts.first().kind, ShellToastKind::error);
    EXPECT_FALSE(rig.presenter->busy());
}

TEST_F(ConnectionMixinTest, PressingTheButtonDuringARetainedTeardownWaitsItsBudgetAndStartsNothing)
{
    for (const bool tun : { false, true }) {
        ShellConnectionRig local(clock());
        local.nodes->setCurrentNode(a);
        local.tunnel.cleanupPending = true;
        local.tunnel.tunnelMode = tun ? TunnelMode::tun : TunnelMode::systemProxy;
        const Duration started = clock().monotonicNow();
        Future<void> pressing = local.mixin->toggleConnection();
        // Runs what is due now without moving the time, so the checks see the press while it is
        // still waiting.
        clock().runDue();
        EXPECT_EQ(statusName(local.presenter->status()), u"disconnecting"_s);
        EXPECT_EQ(local.presenter->statusText(), u"Disconnect..."_s);
        EXPECT_TRUE(local.presenter->busy());
        drive(clock(), pressing);
        // The fake's cleanup never settles here, so the press uses its full budget: 30 seconds for
        // TUN and 15 for the system proxy.
        EXPECT_EQ(clock().monotonicNow() - started, Duration(tun ? 30000 : 15000));
        EXPECT_TRUE(local.tunnel.connectedNodes.isEmpty());
    }
}

TEST_F(ConnectionMixinTest, TunOnArm64IsRefusedBeforeTheTunnelWhileOtherModesConnect)
{
    select(a);
    rig.preflight = WindowsTunPreflightStatus::arm64Unsupported;
    rig.tunnel.tunnelMode = TunnelMode::tun;
    toggle();
    EXPECT_EQ(status(), u"error"_s);
    EXPECT_EQ(line(),
        u"TUN mode is not supported on Windows ARM64 devices — please use System Proxy mode instead\nTrace ID: trace-windows-arm64-tun"_s);
    EXPECT_TRUE(rig.tunnel.connectedNodes.isEmpty());
    EXPECT_EQ(rig.sessionLog.last(), u"failed:platform_unsupported"_s);

    // The preflight result still says unsupported, so this connect shows that it counts for TUN
    // mode only, and that an earlier error does not block the next press.
    rig.tunnel.tunnelMode = TunnelMode::systemProxy;
    toggle();
    EXPECT_EQ(status(), u"connected"_s);
}

TEST_F(ConnectionMixinTest, TheScreenStopsWaitingAfter60sWhileTheTunnelGoesOn)
{
    select(a);
    rig.tunnel.hold = true;
    Future<void> pressing = rig.mixin->toggleConnection();
    // One second short of the limit the press must still be waiting; drive then carries it across
    // the 60 seconds.
    clock().advance(Duration(59000));
    EXPECT_FALSE(pressing.isReady());
    EXPECT_EQ(status(), u"connecting"_s);
    drive(clock(), pressing);
    EXPECT_EQ(status(), u"error"_s);
    EXPECT_EQ(line(), u"failure[Connection timed out after 60 seconds]\nTrace ID: trace-connect-timeout"_s);
    EXPECT_EQ(rig.sessionLog.last(), u"failed:timeout"_s);
    EXPECT_FALSE(rig.presenter->busy());
    // The time-out is shown in the status line alone, without a toast.
    EXPECT_TRUE(rig.texts.toasts.isEmpty());
    // The tunnel's operation was never cancelled: it still answers.
    ASSERT_TRUE(rig.tunnel.pending);
    EXPECT_FALSE(rig.tunnel.pending->isCompleted());
}

TEST_F(ConnectionMixinTest, AConnectThatMayOutlastTheScreenIsAwaitedWithoutTheLimit)
{
    select(a);
    rig.tunnel.hold = true;
    rig.tunnel.mayOutlast = true;
    Future<void> pressing = rig.mixin->toggleConnection();
    // Twice the usual limit passes and the press is still waiting, so the limit is really lifted
    // and not merely longer by a little.
    clock().advance(Duration(120000));
    EXPECT_FALSE(pressing.isReady());
    // The connect is held, so the test itself sets the tunnel's state before it completes the
    // answer.
    rig.tunnel.connected = true;
    rig.tunnel.pending->complete(NodeSwitchResult { true, false, std::nullopt, false, false });
    drive(clock(), pressing);
    EXPECT_EQ(status(), u"connected"_s);
}

TEST_F(ConnectionMixinTest, AFailedConnectShowsTheCoresErrorAndLeavesTheTunnelInactive)
{
    select(a);
    rig.tunnel.result = NodeSwitchResult { false, true, std::nullopt, false, false };
    // The line takes its text from the tunnel's last error, since the switch result carries no
    // message here.
    rig.tunnel.lastError = QStringLiteral("dial tcp 1.2.3.4:443: connection refused");
    toggle();
    EXPECT_EQ(status(), u"error"_s);
    EXPECT_EQ(line(), u"failure[dial tcp 1.2.3.4:443: connection refused]\nTrace ID: trace-connect"_s);
    EXPECT_EQ(rig.sessionLog.last(), u"failed:connect_failed"_s);
    ASSERT_EQ(rig.texts.toasts.size(), 1);
    EXPECT_EQ(rig.texts.toasts.first().kind, ShellToastKind::error);
    EXPECT_FALSE(rig.presenter->connectedSince());
    EXPECT_FALSE(rig.presenter->statsTickerRunning());
    // The last report to the tunnel must be "inactive", whatever was reported while the connect
    // ran.
    EXPECT_FALSE(rig.tunnel.tunnelActive.last());
    EXPECT_FALSE(rig.presenter->busy());
}

TEST_F(ConnectionMixinTest, ARejectedSwitchKeepsThePreviousNodeConnectedWithAWarning)
{
    select(a);
    toggle();
    ASSERT_EQ(status(), u"connected"_s);
    // Differs from the plain failed connect in the fourth field alone. That field makes the
    // outcome a warning with the old session kept, not an error.
    rig.tunnel.result = NodeSwitchResult { false, true, std::nullopt, true, false };
    drive(clock(), rig.mixin->connectNode(b, true));
    EXPECT_EQ(status(), u"connected"_s);
    EXPECT_EQ(line(), u"Connected A (Rule)"_s);
    ASSERT_TRUE(rig.nodes->currentNode());
    // The selection must name the node that really carries the traffic, so B must not stay
    // selected after it was rejected.
    EXPECT_EQ(rig.nodes->currentNode()->name(), u"A"_s);
    EXPECT_EQ(rig.sessionLog.last(), u"failed:previous_session_retained"_s);
    ASSERT_FALSE(rig.texts.toasts.isEmpty());
    EXPECT_EQ(rig.texts.toasts.last().kind, ShellToastKind::warning);
    EXPECT_EQ(rig.texts.toasts.last().text,
        u"The new node failed preflight; the previous node remains connected.\nTrace ID: trace-node-switch"_s);
}

TEST_F(ConnectionMixinTest, ChoosingANodeWhileConnectedRecordsTheSessionBeingLeftFirst)
{
    select(a);
    toggle();
    clock().advance(Duration(5000));
    drive(clock(), rig.mixin->connectNode(b, true));
    ASSERT_EQ(rig.history.size(), 1);
    EXPECT_EQ(rig.history.first().nodeName, u"A"_s);
    // A lower bound, because only the 5 seconds advanced above are certain to belong to the
    // session.
    EXPECT_GE(rig.history.first().durationSeconds, 5);
    EXPECT_EQ(line(), u"Connected B (Rule)"_s);
}

TEST_F(ConnectionMixinTest, AConfirmedDisconnectEndsTheSessionAndShowsDisconnected)
{
    select(a);
    toggle();
    clock().advance(Duration(2000));
    // The same button disconnects when the shell is connected.
    toggle();
    EXPECT_EQ(rig.tunnel.disconnects, 1);
    EXPECT_EQ(status(), u"disconnected"_s);
    EXPECT_EQ(line(), u"Disconnected"_s);
    EXPECT_FALSE(rig.presenter->busy());
    EXPECT_FALSE(rig.presenter->statsTickerRunning());
    EXPECT_EQ(rig.endedSessions, QStringList { u"disconnected"_s });
    EXPECT_EQ(rig.history.size(), 1);
    // The account is reloaded exactly once for the whole connect and disconnect.
    EXPECT_EQ(rig.accountReloads, 1);
}

TEST_F(ConnectionMixinTest, AnUnconfirmedTeardownStaysDisconnectingUntilTheCleanupSettles)
{
    select(a);
    toggle();
    rig.tunnel.disconnectConfirmed = false;
    // Together with the line before: the teardown is not confirmed, but the tunnel keeps it
    // pending. That combination means waiting, while unconfirmed with nothing pending is an error.
    rig.tunnel.disconnectLeavesCleanup = true;
    toggle();
    EXPECT_EQ(status(), u"disconnecting"_s);
    EXPECT_TRUE(rig.presenter->busy());
    // The session must not be logged as ended while its tunnel may still be up.
    EXPECT_TRUE(rig.endedSessions.isEmpty());
    // The button does nothing but wait meanwhile.
    Future<void> again = rig.mixin->toggleConnection();
    drive(clock(), again);
    // Still one: the second press did not send another disconnect.
    EXPECT_EQ(rig.tunnel.disconnects, 1);
    // The cleanup settles: the core's stream hands the change to the shell.
    rig.tunnel.cleanupPending = false;
    rig.tunnel.connected = false;
    // Stands in for the core's stream, which the rig does not run by itself.
    rig.presenter->updateTransitionPresentation(false);
    clock().runDue();
    EXPECT_EQ(status(), u"disconnected"_s);
    EXPECT_FALSE(rig.presenter->busy());
    EXPECT_EQ(rig.endedSessions, QStringList { u"disconnected"_s });
}

TEST_F(ConnectionMixinTest, ADisconnectThatIsNeitherConfirmedNorRetainedIsAnError)
{
    select(a);
    toggle();
    rig.tunnel.disconnectConfirmed = false;
    toggle();
    EXPECT_EQ(status(), u"error"_s);
    EXPECT_EQ(line(), u"failure[Tunnel disconnect did not complete]\nTrace ID: trace-disconnect"_s);
    EXPECT_FALSE(rig.presenter->busy());
}

TEST_F(ConnectionMixinTest, AnAutomaticConnectNeverInterruptsARunningAttemptOrATeardown)
{
    // Busy marks an attempt in progress; the automatic connect must give way to it and return
    // without reaching the tunnel.
    rig.presenter->setBusy(true);
    drive(clock(), rig.mixin->connectNode(a, false));
    EXPECT_TRUE(rig.tunnel.connectedNodes.isEmpty());
    rig.presenter->setBusy(false);
    rig.tunnel.cleanupPending = true;
    drive(clock(), rig.mixin->connectNode(a, false));
    EXPECT_TRUE(rig.tunnel.connectedNodes.isEmpty());
    // No wait was even started: an automatic connect gives up at once, where an explicit one waits
    // out the teardown.
    EXPECT_EQ(rig.tunnel.cleanupWaits, 0);
    EXPECT_EQ(status(), u"disconnecting"_s);
}

TEST_F(ConnectionMixinTest, AnExplicitConnectWaitsForTheTeardownAndRefusesWhenItDoesNotSettle)
{
    rig.tunnel.cleanupPending = true;
    const Duration started = clock().monotonicNow();
    drive(clock(), rig.mixin->connectNode(a, true));
    // The cleanup never settles, so the explicit connect waits its full 15 seconds before it
    // refuses.
    EXPECT_EQ(clock().monotonicNow() - started, Duration(15000));
    EXPECT_TRUE(rig.tunnel.connectedNodes.isEmpty());
    EXPECT_EQ(status(), u"error"_s);
    EXPECT_EQ(line(), u"failure[Previous tunnel session is still shutting down]\nTrace ID: trace-connect-cleanup-pending"_s);
    EXPECT_EQ(rig.sessionLog.last(), u"failed:cleanup_pending"_s);
    EXPECT_FALSE(rig.presenter->busy());
    ASSERT_EQ(rig.texts.toasts.size(), 1);
    EXPECT_EQ(rig.texts.toasts.first().kind, ShellToastKind::error);
}

TEST_F(ConnectionMixinTest, ALaterExplicitConnectSupersedesAnEarlierOne)
{
    rig.tunnel.hold = true;
    Future<void> first = rig.mixin->connectNode(a, true);
    clock().runDue();
    ASSERT_TRUE(rig.tunnel.pending);
    // Kept aside because the second connect puts its own completer into pending, and the first
    // could not be answered after that.
    Completer<NodeSwitchResult> firstConnect = *rig.tunnel.pending;
    Future<void> second = rig.mixin->connectNode(b, true);
    clock().runDue();
    Completer<NodeSwitchResult> secondConnect = *rig.tunnel.pending;
    rig.tunnel.connected = true;
    rig.tunnel.lastConnectedNode = b;
    secondConnect.complete(NodeSwitchResult { true, false, std::nullopt, false, false });
    drive(clock(), second);
    // The older attempt answers last and with a failure. The checks below require that this late
    // answer reaches the session log but changes neither the status, the line nor the busy flag,
    // and raises no toast.
    firstConnect.complete(NodeSwitchResult { false, true, std::nullopt, true, true });
    drive(clock(), first);
    EXPECT_EQ(status(), u"connected"_s);
    EXPECT_EQ(line(), u"Connected B (Rule)"_s);
    EXPECT_FALSE(rig.presenter->busy());
    EXPECT_TRUE(rig.sessionLog.contains(u"failed:superseded_or_cancelled"_s));
    EXPECT_TRUE(rig.texts.toasts.isEmpty());
}

} // namespace
