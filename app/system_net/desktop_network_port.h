#pragma once

// The core service's view of the system proxy and TUN, over the system-route controller:
// the disconnect's restore and the start-up recovery of what an earlier run stored run on
// its lock against the local listeners' ports; the disconnected state ends the attached
// desktop TUN session. It owns the system proxy watchdog, created at the first system-proxy
// session and kept, whose conclusive observations mark the session's system proxy degraded
// or healthy; the core and its connections keep running either way.
//
// Threads: main thread.

#include "app/core/core_network_port.h"
#include "app/system_net/system_proxy_watchdog.h"
#include "app/system_net/system_route_controller.h"

#include <functional>
#include <memory>

class DesktopTunSession;

class DesktopNetworkPort final : public CoreNetworkPort {
public:
    using PortsSource = std::function<OwnedPorts()>;

    // What the watchdog reads and writes of the core service's session. Unset: no watchdog.
    struct WatchedSession {
        // The session's tunnel mode is the system proxy.
        std::function<bool()> systemProxyMode;
        // Connected, no connection lock held and no crash recovery running.
        std::function<bool()> settled;
        // The degraded mark's text, none while the system proxy counts as healthy.
        std::function<std::optional<QString>()> degradedReason;
        std::function<void(std::optional<QString> reason)> setDegradedReason;
    };

    explicit DesktopNetworkPort(
        SystemRouteController& controller, PortsSource ports = [] { return OwnedPorts {}; }, WatchedSession session = {});

    void startSystemProxyWatchdog() override;
    void stopSystemProxyWatchdog() override;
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

    // None until the first system-proxy session.
    const SystemProxyWatchdog* watchdog() const { return m_watchdog.get(); }

    // Over the process's system route (the Linux desktop's proxy settings), restoring the
    // ports of the core service's connection.
    static std::shared_ptr<DesktopNetworkPort> forProcess();

private:
    // Eligible exactly while the session is settled and nothing waits on the system-route lock.
    bool watchdogEligible() const;
    void observe(SystemProxyObservation observation);

    SystemRouteController& m_controller;
    PortsSource m_ports;
    WatchedSession m_session;
    DesktopTunSession* m_tunSession = nullptr;
    std::unique_ptr<SystemProxyWatchdog> m_watchdog;
};
