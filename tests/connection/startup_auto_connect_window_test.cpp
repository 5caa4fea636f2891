#include "app/connection/startup_auto_connect_window.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using State = StartupAutoConnectWindow::State;

class StartupAutoConnectWindowTest : public VirtualTimeTest {
protected:
    StartupAutoConnectWindow::Watch watch()
    {
        StartupAutoConnectWindow::Watch w;
        w.tunnelConnected = [this] { return connected; };
        w.onTunnelConnected = [this](std::function<void(bool)> seen) {
            tunnelChanged = std::move(seen);
            return QMetaObject::Connection();
        };
        w.resumed = [this] { return resumed; };
        return w;
    }
    std::unique_ptr<StartupAutoConnectWindow> make()
    {
        return std::make_unique<StartupAutoConnectWindow>(clock(), 180s, watch(), [this] { return deferralRunning; });
    }
    // The tunnel's connected state changes; the window hears it while it listens.
    void tunnel(bool up)
    {
        connected = up;
        if (tunnelChanged)
            tunnelChanged(up);
    }

    bool connected = false;
    bool resumed = true;
    bool deferralRunning = true;
    std::function<void(bool)> tunnelChanged;
};

TEST_F(StartupAutoConnectWindowTest, ALateAcceptanceMayConnectOnlyWithinTheHundredAndEightySeconds)
{
    auto window = make();
    window->issuePermit();
    EXPECT_FALSE(window->lateAcceptanceMayConnect()); // not opened yet
    window->open();
    advance(179s);
    EXPECT_TRUE(window->lateAcceptanceMayConnect());
    advance(1s);
    EXPECT_EQ(window->state(), State::closed);
    EXPECT_FALSE(window->lateAcceptanceMayConnect());
    // The deferral still ran when the window ended: the permit went with it.
    EXPECT_FALSE(window->permit().has_value());
}

TEST_F(StartupAutoConnectWindowTest, AConnectSeenWhileOpenWithholdsTheLateAutoConnectEvenAfterTheDisconnect)
{
    auto window = make();
    window->open();
    tunnel(true);
    tunnel(false);
    EXPECT_EQ(window->state(), State::connectionSeen);
    EXPECT_FALSE(window->lateAcceptanceMayConnect());

    // Opened anew: the watch starts over; a tunnel already up counts as seen at once.
    window->open();
    EXPECT_TRUE(window->lateAcceptanceMayConnect());
    connected = true;
    window->open();
    EXPECT_EQ(window->state(), State::connectionSeen);
}

TEST_F(StartupAutoConnectWindowTest, AnApplicationThatIsNotResumedWithholdsTheLateAutoConnect)
{
    auto window = make();
    window->open();
    resumed = false;
    EXPECT_FALSE(window->lateAcceptanceMayConnect());
    resumed = true;
    EXPECT_TRUE(window->lateAcceptanceMayConnect());
}

TEST_F(StartupAutoConnectWindowTest, WithoutAWatchTheWindowAloneDecides)
{
    StartupAutoConnectWindow window(clock(), 180s, {}, {});
    window.open();
    EXPECT_TRUE(window.lateAcceptanceMayConnect());
    window.close();
    EXPECT_FALSE(window.lateAcceptanceMayConnect());
}

TEST_F(StartupAutoConnectWindowTest, OnlyTheNewestUnrevokedPermitIsValid)
{
    auto first = make();
    auto second = make();
    first->issuePermit();
    const std::optional<qint64> old = first->permit();
    EXPECT_TRUE(StartupAutoConnectWindow::permitValid(old));
    second->issuePermit();
    EXPECT_FALSE(StartupAutoConnectWindow::permitValid(old));
    EXPECT_TRUE(StartupAutoConnectWindow::permitValid(second->permit()));
    // Revoking the older one leaves the newer valid; revoking the newer ends it.
    first->revokePermit();
    EXPECT_TRUE(StartupAutoConnectWindow::permitValid(second->permit()));
    const std::optional<qint64> current = second->permit();
    second->revokePermit();
    EXPECT_FALSE(StartupAutoConnectWindow::permitValid(current));
    EXPECT_FALSE(StartupAutoConnectWindow::permitValid(std::nullopt));
}

} // namespace
