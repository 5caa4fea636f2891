#pragma once

// One desktop's system proxy as the connection code drives it: point it at the local
// listeners (storing what was there first), take it away again (restoring only what is
// still the client's), look whether it is still in effect, and recover what an earlier
// run left behind. The Windows back-end works on the WinInet and registry settings, the
// Linux one on the GNOME and KDE settings.
//
// Threads: main thread; the caller runs every operation on the system-route lock.

#include "app/system_net/system_proxy_observation.h"
#include "app/system_net/windows_proxy/owned_ports.h"

#include <qcoro/qcorotask.h>

class SystemRouteBackend {
public:
    virtual ~SystemRouteBackend() = default;

    // Fails when the proxy could not be set and confirmed; the connection then goes on
    // degraded, and whatever was written is taken back by the next disable or start-up.
    virtual QCoro::Task<void> enable(OwnedPorts ports) = 0;
    virtual QCoro::Task<void> disable(OwnedPorts ports) = 0;
    virtual QCoro::Task<SystemProxyObservation> check(OwnedPorts ports) = 0;
    // True when a stored record of an earlier run was found and restored.
    virtual QCoro::Task<bool> recoverStoredState(OwnedPorts ports) = 0;
};
