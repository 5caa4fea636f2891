/*
 * Checks how hidden state, built from several sources, drives idle work while the UI is out of
 * sight. Window events and lifecycle states feed the tracker, whose flag the idle policies and the
 * trimmer use together with the tunnel's state. The timed tests share a fixture with a virtual
 * clock, so minutes pass by calling advance. The trimmer and the heap release are started before
 * the state changes they should notice.
 */
#include "app/startup/idle_policies.h"
#include "app/startup/memory_trimmer.h"
#include "app/startup/ui_visibility_tracker.h"
#include "tests/support/fake_desktop_tunnel.h"
#include "tests/support/fake_window_manager.h"
#include "tests/support/fixtures.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Minimize raises the flag (change 1); Hide adds a second source and gives no further change;
// Focus clears both (change 2). Pausing and resuming add changes 3 and 4, and Move adds none, so
// the count ends at 4.
TEST(UiVisibilityTracker, FoldsSourcesIntoOneFlag)
{
    UiVisibilityTracker tracker;
    FakeWindowManager wm;
    tracker.start(&wm);
    QSignalSpy changes(&tracker, &UiVisibilityTracker::hiddenChanged);
    QSignalSpy focus(&tracker, &UiVisibilityTracker::focusEvent);

    Q_EMIT wm.windowEvent(WindowManager::Event::Minimize);
    Q_EMIT wm.windowEvent(WindowManager::Event::Hide); // hidden to the tray while minimized
    EXPECT_TRUE(tracker.isHidden());
    Q_EMIT wm.windowEvent(WindowManager::Event::Focus);
    EXPECT_FALSE(tracker.isHidden());
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes.at(1).at(0), QVariant(false));
    EXPECT_EQ(focus.count(), 1);

    tracker.onLifecycleState(AppLifecycleState::paused);
    EXPECT_TRUE(tracker.isHidden());
    tracker.onLifecycleState(AppLifecycleState::resumed);
    EXPECT_FALSE(tracker.isHidden());
    Q_EMIT wm.windowEvent(WindowManager::Event::Move);
    EXPECT_EQ(changes.count(), 4);
}

TEST(IdlePolicies, GateAndMultiplier)
{
    // With the first argument true the gate opens even when the third is true. With it false, the
    // rows open only for a true second and a false third.
    EXPECT_FALSE(idlePollGate(false, false, false)); // fresh start, never connected, visible
    EXPECT_TRUE(idlePollGate(false, true, false));
    EXPECT_FALSE(idlePollGate(false, true, true));
    EXPECT_TRUE(idlePollGate(true, false, true));
    EXPECT_EQ(idleRetryMultiplier(true, false), 4);
    EXPECT_EQ(idleRetryMultiplier(true, true), 1);
    EXPECT_EQ(idleRetryMultiplier(false, false), 1);
}

TEST(IdlePolicies, ShowingAgainWhileConnectedRefreshesOnce)
{
    UiVisibilityTracker tracker;
    FakeDesktopTunnel tunnel;
    std::function<bool()> gate;
    std::function<int()> multiplier;
    int refreshes = 0;
    // The three callbacks play the consumers: the first two keep the gate and multiplier functions
    // so the test can call them later, the third counts refreshes.
    installIdlePolicies(tunnel, tracker, { [&](auto g) { gate = g; }, [&](auto m) { multiplier = m; }, [&] { ++refreshes; } });
    tracker.setHidden(UiHiddenSource::windowHidden, true);
    EXPECT_EQ(multiplier(), 4);
    tunnel.busy = true;
    EXPECT_TRUE(gate());
    tracker.setHidden(UiHiddenSource::windowHidden, false);
    EXPECT_EQ(refreshes, 1);
    tunnel.busy = false;
    tracker.setHidden(UiHiddenSource::windowHidden, true);
    tracker.setHidden(UiHiddenSource::windowHidden, false); // idle, never connected: gate closed
    EXPECT_EQ(refreshes, 1);
}

class MemoryTrimTest : public VirtualTimeTest {
protected:
    UiVisibilityTracker tracker;
    FakeDesktopTunnel tunnel;
    int systemTrims = 0;
    // Built from the tunnel, the tracker and a callback that uses systemTrims, so it must stay
    // declared after all three; members are constructed in declaration order and destroyed in
    // reverse.
    MemoryTrimmer trimmer { tunnel, tracker,
        [this] {
            ++systemTrims;
            return true;
        },
        clock() };
};

TEST_F(MemoryTrimTest, OneTrimSixtySecondsIntoAHiddenPeriod)
{
    trimmer.start();
    tracker.setHidden(UiHiddenSource::windowHidden, true);
    advance(59s);
    EXPECT_EQ(trimmer.trims(), 0);
    advance(1s);
    EXPECT_EQ(trimmer.trims(), 1);
    advance(10min);
    EXPECT_EQ(trimmer.trims(), 1);
}

TEST_F(MemoryTrimTest, RestoreCancelsAndConnectedNeverTrimsUntilDisconnect)
{
    trimmer.start();
    tracker.setHidden(UiHiddenSource::minimized, true);
    // 30 s hidden is half the wait; showing the window drops it, so the next 2 minutes pass
    // without a trim.
    advance(30s);
    tracker.setHidden(UiHiddenSource::minimized, false);
    advance(2min);
    EXPECT_EQ(trimmer.trims(), 0);

    tunnel.setConnected(true);
    tracker.setHidden(UiHiddenSource::windowHidden, true);
    advance(61s); // busy: no trim, and no re-arm
    EXPECT_EQ(trimmer.trims(), 0);
    EXPECT_FALSE(trimmer.isArmed());
    tunnel.setConnected(false); // disconnect while hidden arms again
    advance(60s);
    EXPECT_EQ(trimmer.trims(), 1);
    EXPECT_EQ(systemTrims, 1);
}

TEST_F(MemoryTrimTest, AConnectAttemptCancelsThePendingTrim)
{
    trimmer.start();
    tracker.setHidden(UiHiddenSource::windowHidden, true);
    advance(10s);
    // The tunnel is not connected here; the announced attempt alone must drop a wait that has 50 s
    // left.
    Q_EMIT tunnel.connectAttemptsChanged(1);
    advance(2min);
    EXPECT_EQ(trimmer.trims(), 0);
}

TEST_F(MemoryTrimTest, ConnectedReleasesTheHeapEverySixtySecondsUntilDisconnect)
{
    int released = 0;
    ConnectedHeapRelease release { tunnel, [&] { ++released; }, clock() };
    release.start();
    advance(5min); // not connected: nothing to release
    EXPECT_EQ(released, 0);
    EXPECT_FALSE(release.isArmed());

    tunnel.setConnected(true);
    advance(59s);
    EXPECT_EQ(released, 0);
    advance(1s);
    EXPECT_EQ(released, 1);
    // Unlike the hidden trim this one repeats: 1 release at 60 s plus 2 more in 120 s makes 3.
    advance(2min);
    EXPECT_EQ(released, 3);
    EXPECT_EQ(systemTrims, 0); // the hidden-window trim is not involved

    tunnel.setConnected(false);
    EXPECT_FALSE(release.isArmed());
    advance(10min);
    EXPECT_EQ(released, 3);

    tunnel.setConnected(true); // a new connection starts a new 60 s period
    advance(30s);
    EXPECT_EQ(released, 3);
    advance(30s);
    EXPECT_EQ(released, 4);
    EXPECT_EQ(release.releases(), 4);
}

} // namespace
