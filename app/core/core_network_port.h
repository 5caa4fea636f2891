#pragma once

// What the core service calls of the system proxy and TUN. The system-proxy services
// install their implementation; until then no proxy is set and no TUN runs, so there is
// nothing to restore or stop.
//
// Threads: main thread.

#include "app/core/cleanup_result.h"
#include "app/runtime/future.h"

class CoreNetworkPort {
public:
    virtual ~CoreNetworkPort() = default;

    // Increments the watchdog's generation, cancels its timer and clears its failures.
    virtual void stopSystemProxyWatchdog() = 0;
    // Restores the system proxy saved before the connect; fails when it cannot.
    virtual Future<void> restoreSystemProxy() = 0;
    // Stops the core-owned desktop TUN and the core.
    virtual Future<CleanupResult> stopDesktopTun() = 0;
    // Restores what a previous session left of the system proxy; true when something was handled.
    virtual Future<bool> recoverDesktopProxyState() = 0;
    // Removes the three control-plane change listeners of the TUN bypass.
    virtual void detachControlPlaneListeners() = 0;
};
