// The app-wide layers fed by the real core service while crash recovery runs: the
// connection-lost banner while it reconnects, the kill-switch overlay once the hold begins,
// and the overlay's disconnect ending both.

#include "app/connection/connection_lifecycle.h"
#include "app/connection/core_crash_recovery.h"
#include "app/connection/disconnect_sequence.h"
#include "app/log/breadcrumbs.h"
#include "app/presenters/kiln_core_state_source.h"
#include "app/shell/app_overlay.h"
#include "app/shell/layers/connection_lost_banner_host.h"
#include "app/shell/layers/kill_switch_overlay_host.h"
#include "app/shell/overlay_entry.h"
#include "tests/core/kiln_core_service_test_support.h"

#include <QPushButton>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class RecoveryLayersTest : public KilnCoreServiceTest {
protected:
    void SetUp() override
    {
        makeService(Core::absent);
        service->adoptSwitchedNode(
            ServerNode(QStringLiteral("127.0.0.1"), QStringLiteral("n1"), 8388, QStringLiteral("ss"), Json::object()),
            QStringLiteral("cs-1"));
        service->setConnected(true);
        disconnect = std::make_unique<DisconnectSequence>(*service, clock());
        CoreCrashRecovery::Neighbours n;
        n.core = service.get();
        n.lifecycle = &lifecycle;
        n.reconnect = [this](const ServerNode&, RouteMode, const std::optional<QString>&) {
            ++reconnects;
            return Future<bool>::ready(false);
        };
        n.disconnect = [this](const QString& requester) { return disconnect->disconnect(requester); };
        n.awaitCleanupSettled = [](std::optional<Duration>) { return Future<bool>::ready(true); };
        n.killSwitchOn = [] { return true; };
        n.breadcrumbs = &Breadcrumbs::instance();
        n.clock = &clock();
        recovery = std::make_unique<CoreCrashRecovery>(n);
        host.resize(800, 600);
        overlay = new AppOverlay(&host);
        source = new KilnCoreStateSource(
            *service, [this] { spawn(disconnect->disconnectByUser(), QStringLiteral("user disconnect")); }, &host);
    }

    QStringList entryNames() const
    {
        QStringList names;
        for (OverlayEntry* e : overlay->entries())
            names << e->objectName();
        return names;
    }

    void runFor(Duration span)
    {
        for (Duration spent { 0 }; spent < span; spent += 100ms) {
            advance(100ms);
            QCoreApplication::processEvents();
        }
    }

    ConnectionLifecycle lifecycle;
    std::unique_ptr<DisconnectSequence> disconnect;
    std::unique_ptr<CoreCrashRecovery> recovery;
    int reconnects = 0;
    QWidget host;
    AppOverlay* overlay = nullptr;
    KilnCoreStateSource* source = nullptr;
    std::function<bool()> english = [] { return false; };
};

TEST_F(RecoveryLayersTest, TheBannerShowsWhileReconnectingAndYieldsToTheOverlayOfTheHold)
{
    KillSwitchOverlayHost blocked(overlay, source, english);
    ConnectionLostBannerHost lost(overlay, source, english);
    blocked.start();
    lost.start();

    spawn(recovery->recoverFromCoreFailure(QStringLiteral("zyn_state_stopped")), QStringLiteral("test"));
    EXPECT_EQ(entryNames(), QStringList { QStringLiteral("connection_lost_banner_entry") });
    runFor(15s); // three failed attempts, then the hold
    EXPECT_EQ(reconnects, 3);
    EXPECT_EQ(entryNames(), QStringList { QStringLiteral("kill_switch_overlay_entry") });
    EXPECT_NE(host.findChild<QWidget*>(QStringLiteral("kill_switch_overlay_icon")), nullptr);

    auto* button = host.findChild<QPushButton*>(QStringLiteral("kill_switch_overlay_disconnect"));
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_TRUE(entryNames().isEmpty());
    EXPECT_FALSE(service->failClosed());
    EXPECT_FALSE(service->connecting());
    runFor(30s);
    EXPECT_EQ(reconnects, 3) << "the hold ends with the user's disconnect";
    EXPECT_TRUE(entryNames().isEmpty());
}

} // namespace
