#pragma once

// Points the Windows system proxy of the current user at the local HTTP listener (from a
// captured pre-write snapshot), verifies it, and switches a proxy that is still the
// client's own off again. What was there before is captured and restored elsewhere
// (DesktopProxyState); this class writes and checks.
//
// Threads: main thread; WinInet reads and applies run in workers through the access layer.

#include "app/runtime/json.h"
#include "app/system_net/windows_proxy/owned_ports.h"
#include "app/system_net/windows_proxy/windows_proxy_access.h"
#include "app/system_net/windows_proxy/windows_proxy_settings.h"

#include <qcoro/qcorotask.h>

#include <QList>

#include <optional>

// What the last apply wrote, read by the observation of the system proxy.
struct AppliedWindowsProxy {
    QList<WindowsProxySettings> connections;
    bool incomplete = false;
};

class WindowsProxyRoute {
public:
    static constexpr Duration kVerifyPause = std::chrono::milliseconds(120);
    static constexpr int kVerifyAttempts = 3;

    explicit WindowsProxyRoute(WindowsProxyAccess& access);

    // Writes the registry values and the per-connection options of every connection in the
    // snapshot; fills applied before the first write. Fails with the verify message, with
    // "System proxy applied partially; some RAS profiles could not be verified", or with the
    // first registry write failure after putting the five values back.
    QCoro::Task<void> apply(std::optional<Json> snapshot, OwnedPorts ports, AppliedWindowsProxy& applied);
    QCoro::Task<void> verifyWindowsProxyApplied(QString expectedBypass, QString expectedServer, QList<WindowsProxySettings> applied);

    // True when the LAN proxy was the client's (for this HTTP port or the SOCKS port) and has
    // been switched off and verified; false for no port or a foreign proxy, left as found.
    QCoro::Task<bool> disableOwnedProxyByPort(std::optional<int> httpPort, int socksPort);
    QCoro::Task<void> verifyOwnedProxyDisabled(OwnedPorts ports);
    QCoro::Task<void> clearOwnedConnectionBlobs(std::optional<int> httpPort, int socksPort);

private:
    QCoro::Task<QStringList> registryMismatches(QString expectedBypass, QString expectedServer);

    WindowsProxyAccess& m_access;
};
