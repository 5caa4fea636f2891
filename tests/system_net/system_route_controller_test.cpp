#include "app/runtime/app_error.h"
#include "app/system_net/system_route_controller.h"
#include "tests/support/fake_system_route_backend.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <QSignalSpy>

namespace {

const OwnedPorts kPorts { 21081, 21080 };

class SystemRouteControllerTest : public VirtualTimeTest {
protected:
    FakeSystemRouteBackend backend;
    SystemRouteController controller { backend };
};

} // namespace

TEST_F(SystemRouteControllerTest, OperationsRunOneAtATimeInCallOrder)
{
    backend.hold = true;
    Future<void> enable = controller.setSystemRouteSerialized(true, kPorts);
    Future<void> disable = controller.setSystemRouteSerialized(false, kPorts);
    Future<bool> recover = controller.recoverStoredState(kPorts);
    EXPECT_EQ(backend.calls, QStringList { QStringLiteral("enable 21081") });
    EXPECT_EQ(controller.pendingOperations(), 3);
    // The disable starts as soon as the enable ends: its failure is set up before.
    backend.failNext = QStringLiteral("boom");
    backend.release();
    EXPECT_TRUE(enable.isReady());
    EXPECT_FALSE(enable.hasError());
    ASSERT_EQ(backend.calls.size(), 2);
    backend.release();
    // A failure reaches its caller and does not stop the next operation.
    ASSERT_TRUE(disable.isReady());
    EXPECT_TRUE(disable.hasError());
    EXPECT_EQ(backend.calls.last(), QStringLiteral("recover"));
    backend.release();
    EXPECT_TRUE(recover.isReady());
    EXPECT_EQ(controller.pendingOperations(), 0);
}

TEST_F(SystemRouteControllerTest, AnEnablePast40sFailsForItsCallerButKeepsTheLock)
{
    backend.hold = true;
    Future<void> enable = controller.setSystemRouteSerialized(true, kPorts);
    Future<void> disable = controller.setSystemRouteSerialized(false, kPorts);
    advance(std::chrono::milliseconds(39999));
    EXPECT_FALSE(enable.isReady());
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(enable.isReady());
    try {
        enable.result();
        ADD_FAILURE();
    } catch (const TimeoutError&) {
    }
    // The body still runs; the disable waits for it.
    EXPECT_EQ(backend.calls, QStringList { QStringLiteral("enable 21081") });
    EXPECT_EQ(controller.pendingOperations(), 2);
    advance(std::chrono::minutes(5));
    EXPECT_FALSE(disable.isReady());
    backend.release();
    EXPECT_EQ(backend.calls.last(), QStringLiteral("disable 21081"));
    backend.release();
    EXPECT_TRUE(disable.isReady());
}

TEST_F(SystemRouteControllerTest, TeardownFollowsTheTunnelMode)
{
    controller.teardownDesktopNetworking(TunnelMode::tun, true, kPorts);
    controller.teardownDesktopNetworking(TunnelMode::proxyOnly, false, kPorts);
    EXPECT_TRUE(backend.calls.isEmpty());
    // TUN that fell back to the system proxy, and system-proxy mode, restore it.
    controller.teardownDesktopNetworking(TunnelMode::tun, false, kPorts);
    controller.teardownDesktopNetworking(TunnelMode::systemProxy, false, kPorts);
    EXPECT_EQ(backend.calls, (QStringList { QStringLiteral("disable 21081"), QStringLiteral("disable 21081") }));
}

TEST_F(SystemRouteControllerTest, ObservationsSetAndClearTheDegradedFlag)
{
    QSignalSpy changes(&controller, &SystemRouteController::degradedChanged);
    controller.reportSystemProxyObservation(SystemProxyObservation::healthy);
    EXPECT_FALSE(controller.systemProxyDegraded());
    EXPECT_EQ(changes.count(), 0);
    controller.reportSystemProxyObservation(SystemProxyObservation::mismatch);
    EXPECT_TRUE(controller.systemProxyDegraded());
    EXPECT_EQ(controller.systemProxyDegradedReason(), QStringLiteral("system proxy observation=mismatch"));
    controller.reportSystemProxyObservation(SystemProxyObservation::unknown);
    EXPECT_EQ(controller.systemProxyDegradedReason(), QStringLiteral("system proxy observation=unknown"));
    controller.reportSystemProxyObservation(SystemProxyObservation::healthy);
    EXPECT_FALSE(controller.systemProxyDegraded());
    EXPECT_EQ(controller.systemProxyDegradedReason(), std::nullopt);
    EXPECT_EQ(changes.count(), 2);
}
