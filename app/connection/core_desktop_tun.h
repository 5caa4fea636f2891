#pragma once

// The one desktop TUN session of a core service: the session over the core service, its
// bound core and the bypass sources. The connect sequence starts and switches it; the
// disconnected state ends it.
//
// Threads: main thread only.

#include "app/connection/core_tun_session_host.h"
#include "app/system_net/tun/core_tun_bindings.h"
#include "app/system_net/tun/desktop_tun_session.h"

class CoreDesktopTun {
public:
    CoreDesktopTun(KilnCoreService& core, ConnectionLifecycle& lifecycle, TunBypassSources& sources);

    // Over the process's core service, lifecycle and bypass sources.
    static CoreDesktopTun& forProcess();

    DesktopTunSession& session() { return m_session; }

private:
    CoreTunSessionHost m_host;
    CoreTunBindings m_bindings;
    DesktopTunSession m_session;
};
