#pragma once

// The screens' connection flow: the connect button, an explicit or automatic connect to one
// node, and the body both use. It refuses what cannot succeed before anything reaches the
// core (a teardown still running, the remote kill switch, an expired or used-up plan, an
// empty node list, TUN where this build cannot run it), settles the race with a previous
// session whose teardown is still running, opens and ends a connection session for every
// attempt, and hands every outcome to the shell through ConnectionMixinHost.
//
// Threads: main thread. The waits are the only interleaving points; after each one the
// attempt checks that it is still the current one and that the shell is still shown.

#include "app/connection/connection_mixin_host.h"
#include "app/core/node_switch_result.h"
#include "app/log/connection_session.h"
#include "app/log/telemetry_event.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/storage/settings_types.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class ConnectionSessionTracker;

class ConnectionMixin {
public:
    struct Neighbours {
        Clock* clock = nullptr; // default: the process clock
        // Tunnel.connectNode (node, session id, user initiated, route mode).
        std::function<Future<NodeSwitchResult>(ServerNode, std::optional<QString>, bool, RouteMode)> connectNode;
        std::function<bool()> isConnected;
        // Tunnel.disconnect: whether the teardown was confirmed.
        std::function<Future<bool>()> disconnect;
        std::function<bool(const ServerNode&, RouteMode)> mayOutlastUiTimeout;
        // The core service's cleanup-pending flag.
        std::function<bool()> cleanupPending;
        std::function<Future<bool>(Duration)> awaitCleanupSettled;
        std::function<Future<bool>(Duration)> awaitCleanupConfirmed;
        std::function<std::optional<ServerNode>()> lastConnectedNode;
        std::function<std::optional<QString>()> lastError;
        // The route mode the core applied.
        std::function<RouteMode()> appliedRouteMode;
        // The tunnel mode setting.
        std::function<TunnelMode()> tunnelMode;
        // The remote kill switch (false while this build has no bundle runtime) and its text.
        std::function<Future<bool>()> killSwitchEngaged;
        std::function<std::optional<QString>(bool chinese)> killSwitchMessage;
        std::function<Future<QList<ServerNode>>()> fetchNodes;
        // The authentication gate's start-up auto-connect gives way to the user.
        std::function<void()> supersedeStartupAutoConnect;
        std::function<void()> startBundleFetchAfterConnect;
        // The entry pool's preflight and tunnel-active flag (none on this build: unset).
        std::function<Future<void>(bool active)> entryPreflight;
        std::function<void(bool active)> setTunnelActive;
        ConnectionSessionTracker* sessions = nullptr; // default: the process tracker
        // The session events (ConnectionSessionTelemetry).
        std::function<void(std::shared_ptr<ConnectionSession>, TelemetryEventType, const QString& outcome, std::optional<qint64> durationMs,
            std::optional<QString> traceId)>
            recordSessionEvent;
        std::function<bool(std::shared_ptr<ConnectionSession>, const QString& outcome, std::optional<QString> traceId)> failSession;
    };

    ConnectionMixin(ConnectionMixinHost& host, Neighbours neighbours);

    // The connect button: disconnects when connected, else connects the selected node (or the
    // first node of a fresh list). Every error is caught inside; settles with the attempt.
    Future<void> toggleConnection();
    // One node: explicit when the user asked for it, false for the automatic callers.
    Future<void> connectNode(ServerNode node, bool explicitRequest = false);

    // Settles once no attempt started here is running: the owner keeps this object and its
    // host alive until then, since an attempt resumes into both after its waits.
    Future<void> whenIdle();

    // The node chosen before the current attempt.
    const std::optional<ServerNode>& previousNode() const { return m_previousNode; }
    // The node list last fetched by toggleConnection.
    const QList<ServerNode>& nodes() const { return m_nodes; }

private:
    Future<void> tracked(Future<void> attempt);
    QCoro::Task<void> toggleTask();
    QCoro::Task<void> disconnectTask();
    QCoro::Task<void> connectFromToggle();
    QCoro::Task<void> connectNodeTask(ServerNode node, bool explicitRequest);
    QCoro::Task<void> performConnect(ServerNode node, std::shared_ptr<ConnectionSession> session, bool explicitRequest, int generation);
    QCoro::Task<void> interpretResult(ServerNode node, std::shared_ptr<ConnectionSession> session, NodeSwitchResult result, int generation);
    void finishConnectAttempt(int generation);
    void failPerformConnect(const std::exception_ptr& error, const std::shared_ptr<ConnectionSession>& session, bool timedOut);
    void attachNode(const std::shared_ptr<ConnectionSession>& session, const ServerNode& node);
    void settleTunnelActive();
    QString trace(const QString& errorText, const QString& scenario) { return m_host.presentUserVisibleError(errorText, scenario); }
    bool current(int generation) const;
    std::shared_ptr<ConnectionSession> openSession(const std::optional<ServerNode>& node, const QString& startReason);
    void failSession(
        const std::shared_ptr<ConnectionSession>& session, const QString& reason, std::optional<QString> traceId = std::nullopt);
    QString withTrace(const QString& text, const QString& traceId) const;
    QString tunnelModeText() const;
    Duration waitBudget() const;
    Clock& clock() const { return *m_n.clock; }

    ConnectionMixinHost& m_host;
    Neighbours m_n;
    std::optional<ServerNode> m_previousNode;
    QList<ServerNode> m_nodes;
    // Ids of the sessions that recorded an outcome; the end of performConnect fails the others.
    QSet<QString> m_settledSessions;
    struct Attempts {
        int running = 0;
        std::optional<Completer<void>> idle;
    };
    std::shared_ptr<Attempts> m_attempts = std::make_shared<Attempts>();
};
