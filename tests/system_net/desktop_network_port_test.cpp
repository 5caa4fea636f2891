// The core service's network port over the system-route controller: the disconnect's
// restore and the recovery of an earlier run's record reach the back-end on the
// system-route lock, with the listeners' ports; the process's neighbours carry it.

#include "app/startup/kiln_core_wiring.h"
#include "app/system_net/desktop_network_port.h"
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
