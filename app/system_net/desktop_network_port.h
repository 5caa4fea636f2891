#pragma once

// The core service's view of the system proxy and TUN, over the system-route controller:
// the disconnect's restore and the start-up recovery of what an earlier run stored run on
// its lock against the local listeners' ports; the disconnected state ends the attached
// desktop TUN session. No system proxy watchdog runs in this build.
//
// Threads: main thread.

#include "app/core/core_network_port.h"
#include "app/system_net/system_route_controller.h"

#include <functional>
#include <memory>

class DesktopTunSession;

class DesktopNetworkPort final : public CoreNetworkPort {
public:
    using PortsSource = std::function<OwnedPorts()>;

    explicit DesktopNetworkPort(
        SystemRouteController& controller, PortsSource ports = [] { return OwnedPorts {}; });

    void stopSystemProxyWatchdog() override { }
    Future<void> restoreSystemProxy() override;
    Future<bool> recoverDesktopProxyState() override;
    void endTunSession() override;

    // The session the disconnected state ends (none: nothing to end).
    void attachTunSession(DesktopTunSession* session) { m_tunSession = session; }

    // Points the desktop's proxy settings at the connection's local listeners.
    Future<void> enableSystemProxy(OwnedPorts ports);
    // The teardown of a start that failed its health check, by the tunnel mode.
    Future<void> teardownDesktopNetworking(TunnelMode mode, bool tunActive, OwnedPorts ports)
    {
        return m_controller.teardownDesktopNetworking(mode, tunActive, ports);
    }

    // Over the process's system route (the Linux desktop's proxy settings), restoring the
    // ports of the core service's connection.
    static std::shared_ptr<DesktopNetworkPort> forProcess();

private:
    SystemRouteController& m_controller;
    PortsSource m_ports;
    DesktopTunSession* m_tunSession = nullptr;
};
