// The core service's network port over the system-route controller: the disconnect's
// restore and the recovery of an earlier run's record reach the back-end on the
// system-route lock, with the listeners' ports; the process's neighbours carry it.

#include "app/startup/kiln_core_wiring.h"
#include "app/system_net/desktop_network_port.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/fake_system_route_backend.h"
#include "tests/support/fixtures.h"

namespace {

class DesktopNetworkPortTest : public VirtualTimeTest {
protected:
    FakeSystemRouteBackend backend;
    SystemRouteController controller { backend };
    DesktopNetworkPort port { controller, [] { return OwnedPorts { 31081, 31080 }; } };
    CoreNetworkPort& core = port;
};

} // namespace

TEST_F(DesktopNetworkPortTest, RestoreTakesTheProxyOffItsListenersAndReportsAFailure)
{
    const Future<void> restored = core.restoreSystemProxy();
    ASSERT_TRUE(restored.isReady());
    EXPECT_FALSE(restored.hasError());
    EXPECT_EQ(backend.calls, QStringList { QStringLiteral("disable 31081") });

    backend.failNext = QStringLiteral("gsettings refused");
    const Future<void> failed = core.restoreSystemProxy();
    ASSERT_TRUE(failed.isReady());
    EXPECT_TRUE(failed.hasError());
}

TEST_F(DesktopNetworkPortTest, RecoveryWaitsForTheSystemRouteLockAndAnswersWhatWasRestored)
{
    backend.hold = true;
    backend.recovered = true;
    const Future<void> enabling = controller.setSystemRouteSerialized(true, OwnedPorts { 31081, 31080 });
    const Future<bool> recovering = core.recoverDesktopProxyState();
    EXPECT_EQ(backend.calls, QStringList { QStringLiteral("enable 31081") });
    backend.release();
    EXPECT_EQ(backend.calls.last(), QStringLiteral("recover"));
    EXPECT_FALSE(recovering.isReady());
    backend.release();
    ASSERT_TRUE(recovering.isReady());
    EXPECT_TRUE(recovering.result());
    EXPECT_TRUE(enabling.isReady());
}

TEST(DesktopNetworkPortProcess, TheCoreServicesNeighboursUseIt)
{
    const KilnCoreNeighbours neighbours = processKilnCoreNeighbours();
    EXPECT_NE(dynamic_cast<DesktopNetworkPort*>(neighbours.network.get()), nullptr);
    EXPECT_EQ(neighbours.network, DesktopNetworkPort::forProcess());
}

namespace {

// The port over a session the test stands in for.
class WatchedPortTest : public VirtualTimeTest {
protected:
    FakeSystemRouteBackend backend;
    SystemRouteController controller { backend };
    bool systemProxyMode = true;
    bool settled = true;
    std::optional<QString> degradedReason;
    DesktopNetworkPort port { controller, [] { return OwnedPorts { 31081, 31080 }; }, watched() };

    DesktopNetworkPort::WatchedSession watched()
    {
        DesktopNetworkPort::WatchedSession s;
        s.systemProxyMode = [this] { return systemProxyMode; };
        s.settled = [this] { return settled; };
        s.degradedReason = [this] { return degradedReason; };
        s.setDegradedReason = [this](std::optional<QString> reason) { degradedReason = std::move(reason); };
        return s;
    }
    int checks() const { return int(backend.calls.count(QStringLiteral("check"))); }
};

} // namespace

TEST_F(WatchedPortTest, ASecondMismatchMarksTheSessionDegradedAndHealthyClearsIt)
{
    AppLogCapture log;
    port.startSystemProxyWatchdog();
    backend.observation = SystemProxyObservation::mismatch;
    advance(Duration(30000));
    EXPECT_EQ(checks(), 1);
    EXPECT_EQ(degradedReason, std::nullopt) << "one mismatch is not reported";
    advance(Duration(30000));
    EXPECT_EQ(degradedReason, QStringLiteral("system proxy observation=mismatch"));
    advance(Duration(30000));
    backend.observation = SystemProxyObservation::healthy;
    advance(Duration(30000));
    EXPECT_EQ(degradedReason, std::nullopt);
    EXPECT_EQ(log.count(QStringLiteral("[KilnCore] system proxy observation=mismatch; Core and existing connections retained")), 1);
    EXPECT_EQ(log.count(QStringLiteral("[KilnCore] system proxy observation=healthy; Core and existing connections retained")), 1);
}

TEST_F(WatchedPortTest, OutsideSystemProxyModeAStartStopsTheWatchdog)
{
    systemProxyMode = false;
    port.startSystemProxyWatchdog();
    EXPECT_EQ(port.watchdog(), nullptr) << "created at the first system-proxy session";
    advance(Duration(60000));
    EXPECT_EQ(checks(), 0);

    systemProxyMode = true;
    port.startSystemProxyWatchdog();
    advance(Duration(30000));
    EXPECT_EQ(checks(), 1);
    systemProxyMode = false;
    port.startSystemProxyWatchdog();
    ASSERT_NE(port.watchdog(), nullptr);
    EXPECT_FALSE(port.watchdog()->isRunning());
    advance(Duration(90000));
    EXPECT_EQ(checks(), 1);
}

TEST_F(WatchedPortTest, NoCheckWhileTheSessionIsUnsettledOrTheSystemRouteLockIsBusy)
{
    port.startSystemProxyWatchdog();
    settled = false; // a connection lock held, a crash recovery, or not connected
    advance(Duration(30000));
    EXPECT_EQ(checks(), 0);
    settled = true;
    backend.hold = true;
    const Future<void> restoring = port.restoreSystemProxy();
    advance(Duration(30000));
    EXPECT_EQ(checks(), 0) << "a restore waits on the lock";
    backend.hold = false;
    backend.release();
    ASSERT_TRUE(restoring.isReady());
    advance(Duration(30000));
    EXPECT_EQ(checks(), 1);
    port.stopSystemProxyWatchdog();
    advance(Duration(90000));
    EXPECT_EQ(checks(), 1);
}
