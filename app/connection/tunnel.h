#pragma once

// The connection service the screens, the start-up gate and the tray talk to: numbers connect
// requests and runs them one after another on its own queue, drops a connect that a teardown
// of the connection lifecycle overtook (tearing it down again when it connected anyway), and
// answers a superseded result to every attempt but the last. Disconnects bypass the queue; the
// core service's connection lock keeps them apart from connects.
//
// Threads: main thread.

#include "app/connection/connect_sequence.h"
#include "app/connection/connection_lifecycle.h"
#include "app/connection/disconnect_sequence.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class SettingsService;
class TransactionalEgress;

class Tunnel {
public:
    struct Neighbours {
        KilnCoreService* core = nullptr;
        ConnectSequence* connect = nullptr;
        DisconnectSequence* disconnect = nullptr;
        // The rule sets made ready for a connect; an error ends the request.
        std::function<Future<void>()> ensureRulesReady;
        // The last-used node setting; false when it could not be written.
        std::function<Future<bool>(const QString& nodeName)> writeLastUsedNode;
        ConnectionLifecycle* lifecycle = nullptr;
        // The TUN preflight, run before every connect while the tunnel-mode setting is TUN;
        // its errors end the request. None: nothing to check.
        std::function<Future<void>()> tunPreflight = {};
        // The transactional egress: the connect gate, the start-up restoration, the switch's
        // gate and its follow-ups. None: every switch is a full reconnect.
        TransactionalEgress* egress = nullptr;
        // The node list the session cached, for a restoration owed at connect time.
        std::function<QList<ServerNode>()> cachedNodes = {};
    };

    explicit Tunnel(Neighbours neighbours);

    Future<NodeSwitchResult> connectNode(
        ServerNode node, std::optional<QString> sessionId, bool userInitiated, std::optional<RouteMode> routeMode);
    // The start-up auto-connect.
    Future<bool> autoConnect(ServerNode node, std::optional<QString> sessionId, std::optional<RouteMode> routeMode);
    Future<bool> disconnect();
    // The core service's desktop network recovery, as a counted operation on the queue.
    Future<void> recoverDesktopNetworkState();

    bool isConnected() const;
    // The core service's last error.
    const std::optional<QString>& lastError() const;
    // A connect is on its way, the tunnel runs, its cleanup is pending or crash recovery reconnects.
    bool isBusy() const;
    // The screens wait without their 60 s limit when this holds.
    bool mayOutlastUiTimeout() const;
    const std::optional<ServerNode>& lastConnectedNode() const { return m_lastConnectedNode; }
    // Connect requests so far; the listener hears every new count (the idle policy).
    int connectRequests() const { return m_connectRequests; }
    // Once any connect was requested in this process.
    bool connectRequested() const { return m_connectRequests > 0; }
    void setConnectRequestListener(std::function<void(int)> listener) { m_connectRequestListener = std::move(listener); }
    int queuedOperations() const { return m_queuedOperations; }
    // Transactional operations queued or running, the start-up restoration among them. A
    // connect requested while there are any is counted with them: it waits on the journal
    // and the core's two phases too.
    int transactionalOperations() const;

    // Runs operation after everything queued before it; its error reaches only its caller.
    template <typename T> Future<T> enqueue(bool countsAsQueued, std::function<Future<T>()> operation);

private:
    QCoro::Task<NodeSwitchResult> connectNodeTask(
        ServerNode node, std::optional<QString> sessionId, bool userInitiated, std::optional<RouteMode> routeMode);
    // counted: whether the operation is among the transactional ones; set when its gate allows it.
    QCoro::Task<NodeSwitchResult> queuedConnect(ServerNode node, std::optional<RouteMode> routeMode, int generation, int attemptId,
        std::optional<QString> sessionId, std::shared_ptr<bool> counted);
    QCoro::Task<bool> ensureLifecycleCurrent(int generation, QString onStale, QString onTeardownError);
    // Whether the connect may switch transactionally, restoring the selection first when owed.
    QCoro::Task<bool> transactionalPermitted(ServerNode node, std::optional<RouteMode> routeMode);
    // A switch that left the egress uncertain: a confirmed cleanup, then a full reconnect.
    QCoro::Task<NodeSwitchResult> reconnectAfterUncertainSwitch(
        NodeSwitchResult result, ServerNode node, std::optional<RouteMode> routeMode, std::optional<QString> sessionId);
    // The committed switch's last used node and applied acknowledgement, or an ordinary
    // connect's durable selection; answers the result to report.
    QCoro::Task<NodeSwitchResult> finalizeSelection(NodeSwitchResult result, ServerNode node);
    void recordConnectFailure(const QString& reason, const ServerNode& node);
    ConnectionLifecycle& lifecycle() const { return m_n.lifecycle ? *m_n.lifecycle : ConnectionLifecycle::instance(); }

    Neighbours m_n;
    int m_attemptCounter = 0;
    int m_inFlightConnects = 0;
    int m_connectRequests = 0;
    std::function<void(int)> m_connectRequestListener;
    int m_queuedOperations = 0;
    int m_transactionalOperations = 0;
    Future<void> m_operationTail = Future<void>::ready();
    std::optional<ServerNode> m_lastConnectedNode;
};

template <typename T> Future<T> Tunnel::enqueue(bool countsAsQueued, std::function<Future<T>()> operation)
{
    if (countsAsQueued)
        ++m_queuedOperations;
    Completer<T> caller;
    Completer<void> tail;
    const Future<void> previous = m_operationTail;
    m_operationTail = tail.future();
    previous.onReady([this, caller, tail, countsAsQueued, operation = std::move(operation)]() mutable {
        Future<T> running;
        try {
            running = operation();
        } catch (...) {
            running = Future<T>::failed(std::current_exception());
        }
        running.onReady([this, caller, tail, countsAsQueued, running]() mutable {
            if (countsAsQueued)
                --m_queuedOperations;
            forwardOutcome(running, caller);
            tail.complete();
        });
    });
    return caller.future();
}
