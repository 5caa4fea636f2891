#pragma once

// What the core service calls of the system proxy and TUN. The system-proxy services
// install their implementation; until then no proxy is set and no TUN runs, so there is
// nothing to restore or end. The TUN device belongs to the core: stopping the core removes it.
//
// Threads: main thread.

#include "app/core/cleanup_outcome.h"
#include "app/runtime/future.h"

class CoreNetworkPort {
public:
    virtual ~CoreNetworkPort() = default;

    // Stops the system proxy watchdog, then starts it again when the session runs in
    // system-proxy mode.
    virtual void startSystemProxyWatchdog() = 0;
    // Increments the watchdog's generation, cancels its timer and clears its failures.
    virtual void stopSystemProxyWatchdog() = 0;
    // Restores the system proxy saved before the connect; fails when it cannot.
    virtual Future<void> restoreSystemProxy() = 0;
    // Restores what a previous session left of the system proxy; true when something was handled.
    virtual Future<bool> recoverDesktopProxyState() = 0;
    // The disconnected state ends the TUN session: its bypass state is reset and its three
    // control-plane change listeners removed.
    virtual void endTunSession() = 0;
};
