#pragma once

// What the network tools reach outside themselves. Members left empty are taken from the
// process (withProcessDefaults): the system's programs, resolver, interfaces, connectivity
// service and resolver cache, the connection's state and its HTTP listener, the stored
// tools settings and the process clock.
//
// Threads: main thread.

#include "app/presenters/tools/tools_settings.h"

#include <functional>

class Clock;
class ConnectivitySource;
class DnsCacheControl;
class HostLookup;
class NetworkInterfaces;
class ProcessLauncher;

struct ToolsNeighbours {
    ProcessLauncher* launcher = nullptr;
    HostLookup* lookup = nullptr;
    NetworkInterfaces* interfaces = nullptr;
    ConnectivitySource* connectivity = nullptr;
    DnsCacheControl* dnsCache = nullptr;
    // Whether a connection is up, and the port of its local HTTP listener.
    std::function<bool()> connected;
    std::function<int()> proxyPort;
    std::function<ToolsSettings()> settings;
    Clock* clock = nullptr;

    ToolsNeighbours withProcessDefaults() const;
};
