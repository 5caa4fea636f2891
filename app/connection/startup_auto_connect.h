#pragma once

// The start-up connect to the last-used node after a verified session: skipped without the
// switch, the node name or the permit; otherwise a connection session is begun, the node list
// loaded, the egress recovery run and the node connected through the tunnel, bracketed by the
// entry pool's tunnel-active flag. Every revocation of the permit stops it at its next check;
// every way out after the session began reports that session failed with its outcome text.
// A run holds the process's pending ticket; a user's connect supersedes it
// (supersedeStartupAutoConnect), which stops the run at its next check like a revoked permit.
//
// Main thread.

#include "app/core/route_mode.h"
#include "app/log/telemetry_event.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/storage/settings_types.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class ConnectionSession;
class ConnectionSessionTracker;

class StartupAutoConnect {
public:
    static constexpr Duration busyProbeLimit = std::chrono::milliseconds(500);

    struct Neighbours {
        // SettingsService: the auto-connect switch, the last-used node, the route and tunnel modes.
        std::function<bool()> autoConnectOn;
        std::function<std::optional<QString>()> lastUsedNode;
        std::function<bool()> globalRoute;
        std::function<TunnelMode()> tunnelMode;
        // The service's kill switch of the bundle runtime.
        std::function<bool()> killSwitchEngaged;
        ConnectionSessionTracker* sessions = nullptr;
        // EventReportService.reportConnectionSession, with the current UTC time.
        std::function<Future<void>(std::shared_ptr<ConnectionSession>, TelemetryEventType, QString outcome)> report;
        // ConnectionSessionTelemetry.failConnectionSession: false when no longer pending.
        std::function<bool(std::shared_ptr<ConnectionSession>, QString outcome)> fail;
        // NodeSubscriptionService.fetchNodes, not forced.
        std::function<Future<QList<ServerNode>>()> fetchNodes;
        // Tunnel.runStartupEgressRecovery: false while it stays unresolved.
        std::function<Future<bool>(QList<ServerNode>)> egressRecovery;
        std::function<bool()> tunnelConnected;
        // Tunnel.isConnected, else Tunnel.isBusy.
        std::function<Future<bool>()> busyProbe;
        // EntryPool.connectPreflight and setTunnelActive.
        std::function<Future<void>(bool busy)> connectPreflight;
        std::function<void(bool active)> setTunnelActive;
        // Tunnel.autoConnect: not user-initiated; whether it connected.
        std::function<Future<bool>(ServerNode, QString sessionId, RouteMode)> connect;
        QString platform;
        Clock* clock = nullptr;
    };

    explicit StartupAutoConnect(Neighbours neighbours);

    // The outcome text; none when it was skipped without a connection session.
    QCoro::Task<std::optional<QString>> run(std::function<bool()> permitValid);

    // Busy probe, preflight, tunnel-active bracket and connect; none when the permit ended
    // before the connect.
    QCoro::Task<std::optional<bool>> runGuardedConnect(std::function<bool()> permitValid, std::function<Future<bool>()> connect);

    // "proxy_only", "system_proxy", "tun".
    static QString tunnelModeText(TunnelMode mode);

    // A user action wins over the launch-time connect: the pending ticket, if any, is
    // superseded.
    static void supersedeStartupAutoConnect();

private:
    QCoro::Task<std::optional<QString>> runHolding(std::function<bool()> permitValid);
    QCoro::Task<bool> probeBusy();
    QCoro::Task<std::optional<QString>> afterBegin(
        std::shared_ptr<ConnectionSession> session, std::function<bool()> permitValid, QString nodeName, RouteMode mode);
    QString failWith(const std::shared_ptr<ConnectionSession>& session, const QString& outcome);

    Neighbours m_n;
};
