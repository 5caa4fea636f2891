// The Linux build's composition: its platform word, its hardware identifier, and the
// platform objects every caller takes.

#include "app/platform/firmware_tables.h"
#include "app/platform/host_facts.h"
#include "app/platform/platform_services.h"
#include "app/platform/process_memory.h"
#include "app/platform/tun_host.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(PlatformServices, TheLinuxBuildSaysLinuxAndBindsToTheMachineId)
{
    EXPECT_EQ(std::string_view(kHostPlatformName), "linux");
    EXPECT_EQ(kHardwareIdSource, HardwareIdSourceKind::machineIdFile);
}

TEST(PlatformServices, TheCompositionHandsOutTheLinuxObjects)
{
    const PlatformServices& services = platformServices();
    EXPECT_EQ(&services, &platformServices());
    EXPECT_EQ(&services.hostFacts, &HostFacts::system());
    EXPECT_EQ(&services.firmwareTables, &FirmwareTables::system());
    EXPECT_EQ(&services.processMemory, &ProcessMemory::system());
    EXPECT_EQ(&services.tunHost, &TunHost::system());
    // The transport reads the certificate bundle itself; nothing is done to the window; there
    // are no Windows proxy calls.
    EXPECT_FALSE(services.systemRoots);
    EXPECT_FALSE(services.decorateMainWindow);
    EXPECT_FALSE(services.makeWindowsProxyPlatform);
}

} // namespace
