/*
 * Fills the gaps in a set of dependencies: each member that is null or an empty function gets the
 * process-wide one, and the others stay as given.
 */
#include "app/presenters/tools/tools_neighbours.h"

#include "app/connection/connection_services.h"
#include "app/connection/tunnel.h"
#include "app/nodes/latency/latency_test.h"
#include "app/platform/connectivity_source.h"
#include "app/platform/dns_cache_control.h"
#include "app/platform/host_lookup.h"
#include "app/platform/network_interfaces.h"
#include "app/platform/process_launcher.h"
#include "app/runtime/clock.h"

ToolsNeighbours ToolsNeighbours::withProcessDefaults() const
{
    // Works on a copy, so the set it is called on keeps its gaps and can be completed again.
    ToolsNeighbours n = *this;
    if (!n.launcher)
        n.launcher = &ProcessLauncher::system();
    if (!n.lookup)
        n.lookup = &HostLookup::system();
    if (!n.interfaces)
        n.interfaces = &NetworkInterfaces::system();
    if (!n.connectivity)
        n.connectivity = &ConnectivitySource::networkManager();
    if (!n.dnsCache)
        n.dnsCache = &DnsCacheControl::system();
    // The default is a function, not a stored answer, so each call sees the tunnel's state at that
    // moment; the port and settings below work alike.
    if (!n.connected)
        n.connected = [] { return ConnectionServices::tunnel().isConnected(); };
    if (!n.proxyPort)
        n.proxyPort = [] { return LatencyTest::instance().httpPort(); };
    if (!n.settings)
        n.settings = [] { return ToolsSettings::current(); };
    if (!n.clock)
        n.clock = &Clock::instance();
    return n;
}
