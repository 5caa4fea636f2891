#pragma once

// The Windows system proxy behind the system-route interface: capture the pre-write
// record, apply and verify, restore three ways or switch the owned proxy off, and the
// observation that compares what was applied with what Windows now holds.
//
// Threads: main thread; the per-connection comparison of the check runs in one worker.

#include "app/system_net/system_route_backend.h"
#include "app/system_net/windows_proxy/desktop_proxy_state.h"
#include "app/system_net/windows_proxy/windows_proxy_access.h"
#include "app/system_net/windows_proxy/windows_proxy_route.h"

class WindowsSystemRouteBackend final : public SystemRouteBackend {
public:
    WindowsSystemRouteBackend(WindowsProxyAccess& access, PreferencesSource preferences, DesktopProxyState::JournalSink journal = {},
        DesktopProxyState::ForeignRestore macos = {});

    QCoro::Task<void> enable(OwnedPorts ports) override;
    QCoro::Task<void> disable(OwnedPorts ports) override;
    QCoro::Task<SystemProxyObservation> check(OwnedPorts ports) override;
    QCoro::Task<bool> recoverStoredState(OwnedPorts ports) override;

    // What the last enable wrote; emptied at every enable, kept after a disable.
    const AppliedWindowsProxy& applied() const { return m_applied; }
    DesktopProxyState& state() { return m_state; }
    WindowsProxyRoute& route() { return m_route; }

    // The worker body of the check: dial-up entries against the applied records.
    SystemProxyObservation checkConnectionSettings(const QList<WindowsProxySettings>& applied);

private:
    WindowsProxyAccess& m_access;
    WindowsProxyRoute m_route;
    DesktopProxyState m_state;
    AppliedWindowsProxy m_applied;
};
