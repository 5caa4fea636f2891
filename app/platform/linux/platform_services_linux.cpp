// The Linux build's platform objects; the transport reads the system's certificate bundle
// itself, and the main window needs nothing of the platform.

#include "app/platform/firmware_tables.h"
#include "app/platform/host_facts.h"
#include "app/platform/platform_services.h"
#include "app/platform/process_memory.h"
#include "app/platform/tun_host.h"

const PlatformServices& platformServices()
{
    static const PlatformServices services { HostFacts::system(), FirmwareTables::system(), ProcessMemory::system(), TunHost::system(), {},
        {}, {} };
    return services;
}
