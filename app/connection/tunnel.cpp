/*
 * Turns connect requests into operations that run one at a time, and decides afterwards which
 * results still count. connectNodeTask registers a request, runs the preparations outside the
 * queue and enqueues queuedConnect, which asks whether a transactional switch is allowed, runs the
 * connect sequence, recovers from an uncertain switch and stores the selection. Two numbers taken
 * before the first wait guard the result: the lifecycle generation reveals a teardown, the attempt
 * id a newer request. The counters kept on the way feed isBusy and mayOutlastUiTimeout.
 */
#include "app/connection/tunnel.h"

#include "app/connection/connection_error_state.h"
#include "app/core/kiln_core_service.h"
#include "app/egress/transactional/transactional_egress.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/exception_type_name.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"

namespace {

// The answer of queuedConnect when the lifecycle moved on; its last two flags are off, unlike in
// the answer to an attempt that a newer one overtook.
NodeSwitchResult failedResult()
{
    return NodeSwitchResult { false, true, std::nullopt, false, false };
}

} // namespace

Tunnel::Tunnel(Neighbours neighbours)
    : m_n(std::move(neighbours))
{
}

const std::optional<QString>& Tunnel::lastError() const
{
    return m_n.core->lastError();
}

bool Tunnel::isConnected() const
{
    return m_n.core->connected();
}

bool Tunnel::isBusy() const
{
    // The in-flight count covers a request that is still preparing or waiting in the queue, before
    // the core knows of it.
    return m_inFlightConnects > 0 || m_n.core->connected() || m_n.core->cleanupPending() || m_n.core->connecting();
}

bool Tunnel::mayOutlastUiTimeout() const
{
    // A transactional switch may wait on the journal and the core's two phases.
    const bool transactionalCore = m_n.egress && m_n.core->connected() && m_n.core->egressReady();
    // Connects are enqueued without being counted as queued, so m_queuedOperations rises for the
    // network recovery and not for them.
    return (m_n.core->effectiveTunnelMode() == TunnelMode::tun && m_n.core->connected()) || m_queuedOperations > 0 || transactionalCore
        || transactionalOperations() > 0;
}

int Tunnel::transactionalOperations() const
{
    return m_transactionalOperations + (m_n.egress ? m_n.egress->restorationsInFlight() : 0);
}

Future<bool> Tunnel::disconnect()
{
    // Must stay off the queue: queued connects call this through reconnectAfterUncertainSwitch and
    // ensureLifecycleCurrent and await it, so a queued teardown would wait for its own caller.
    return m_n.disconnect->disconnectByUser();
}

Future<void> Tunnel::recoverDesktopNetworkState()
{
    KilnCoreService* core = m_n.core;
    return enqueue<void>(true, [core] { return core->recoverDesktopNetworkState(); });
}

Future<NodeSwitchResult> Tunnel::connectNode(
    ServerNode node, std::optional<QString> sessionId, bool userInitiated, std::optional<RouteMode> routeMode)
{
    return toFuture(connectNodeTask(std::move(node), std::move(sessionId), userInitiated, routeMode));
}

Future<bool> Tunnel::autoConnect(ServerNode node, std::optional<QString> sessionId, std::optional<RouteMode> routeMode)
{
    // Takes the same path as a user's connect, but the lifecycle gets no user-connect note, and
    // the detailed result shrinks to whether it succeeded.
    return connectSucceeded(connectNode(std::move(node), std::move(sessionId), false, routeMode));
}

QCoro::Task<NodeSwitchResult> Tunnel::connectNodeTask(
    ServerNode node, std::optional<QString> sessionId, bool userInitiated, std::optional<RouteMode> routeMode)
{
    // Each way out must lower this once: the stale preflight exit, the normal return and the outer
    // handler. A missed decrement would leave isBusy true for good.
    ++m_inFlightConnects;
    ++m_connectRequests;
    if (m_connectRequestListener)
        m_connectRequestListener(m_connectRequests);
    try {
        // The id and the generation are fixed before the first wait, so a newer request or a
        // teardown during the preparations is still noticed in queuedConnect.
        const int attemptId = ++m_attemptCounter;
        const int generation = lifecycle().generation();
        if (userInitiated)
            lifecycle().noteUserConnect();
        // An error from here or from the preflight leaves through the outer handler; nothing is
        // queued yet, so only the in-flight count has to be undone.
        if (m_n.ensureRulesReady) {
            Future<void> ready = m_n.ensureRulesReady();
            co_await ready;
        }
        if (m_n.tunPreflight && m_n.core->effectiveTunnelMode() == TunnelMode::tun) {
            Future<void> checked = m_n.tunPreflight();
            co_await checked;
            // A teardown may have happened while the preflight ran; such a request is answered
            // here and never enters the queue.
            const bool current = co_await ensureLifecycleCurrent(generation,
                QStringLiteral("[Tunnel] Connection lifecycle changed during Windows TUN preflight"),
                QStringLiteral("[Tunnel] Windows preflight revocation teardown failed: "));
            if (!current) {
                --m_inFlightConnects;
                co_return NodeSwitchResult {};
            }
        }
        // Shared with queuedConnect, which sets it when its gate allows a transactional switch.
        // Whichever side raised the count, the flag has it lowered once below. With one
        // restoration running, transactionalOperations() is 1 and this request is counted while it
        // still waits its turn.
        const auto counted = std::make_shared<bool>(transactionalOperations() > 0);
        if (*counted)
            ++m_transactionalOperations;
        Future<NodeSwitchResult> queued
            = enqueue<NodeSwitchResult>(false, [this, node, routeMode, generation, attemptId, sessionId, counted] {
                  return toFuture(queuedConnect(node, routeMode, generation, attemptId, sessionId, counted));
              });
        NodeSwitchResult result;
        // The error is held back so that the transactional count is lowered on success and failure
        // alike.
        std::exception_ptr failure;
        try {
            result = co_await queued;
        } catch (...) {
            failure = std::current_exception();
        }
        if (*counted)
            --m_transactionalOperations;
        if (failure)
            std::rethrow_exception(failure);
        --m_inFlightConnects;
        co_return result;
    } catch (...) {
        --m_inFlightConnects;
        throw;
    }
}

QCoro::Task<bool> Tunnel::transactionalPermitted(ServerNode node, std::optional<RouteMode> routeMode)
{
    if (!m_n.egress)
        co_return false;
    KilnCoreService& core = *m_n.core;
    // A restoration is considered only when the selection was not restored and no tunnel is up;
    // otherwise the egress is asked for the switch directly.
    if (!core.selectionRestored() && !core.connected()) {
        Future<bool> gate = m_n.egress->connectGate();
        const bool open = co_await gate;
        if (!open) {
            // An empty list is only logged; the recovery still runs with it and answers for
            // itself.
            const QList<ServerNode> nodes = m_n.cachedNodes ? m_n.cachedNodes() : QList<ServerNode> {};
            if (nodes.isEmpty())
                appLog(QStringLiteral("[Tunnel] Transactional egress recovery has debt but no cached nodes to resolve it against"));
            bool restored = false;
            try {
                Future<bool> restoring = m_n.egress->runStartupEgressRecovery(nodes);
                // An error counts like a false answer, since restored stays false: the connect
                // goes on as a full reconnect instead of failing.
                restored = co_await restoring;
            } catch (...) {
                appLog(QStringLiteral("[Tunnel] Transactional egress recovery at connect time failed: ")
                    + exceptionTypeName(std::current_exception()));
            }
            if (!restored) {
                appLog(QStringLiteral("[Tunnel] Transactional egress recovery is not ready; continuing with an ordered full reconnect"));
                co_return false;
            }
        }
    }
    // A request without a route mode uses the one the core holds as requested.
    co_return m_n.egress->enqueueTransactionalEgress(node, routeMode.value_or(core.requestedRouteMode()));
}

QCoro::Task<NodeSwitchResult> Tunnel::reconnectAfterUncertainSwitch(
    NodeSwitchResult result, ServerNode node, std::optional<RouteMode> routeMode, std::optional<QString> sessionId)
{
    bool confirmed = false;
    try {
        // A timeout, an error and a plain false all mean that the cleanup is unconfirmed. No
        // second connect is then started over an egress in an unknown state, and the original
        // result goes back.
        Future<bool> down = withTimeout(disconnect(), Duration(12000), Clock::instance());
        confirmed = co_await down;
    } catch (...) {
        confirmed = false;
    }
    if (!confirmed) {
        recordConnectFailure(lastError().value_or(QStringLiteral("cleanup_pending")), node);
        co_return result;
    }
    appLog(QStringLiteral("[Tunnel] Transactional switch was unavailable but cleanup was confirmed; retrying through a full reconnect"));
    // Passing false rules out a second transactional switch, so the retry cannot take the path
    // that just failed.
    Future<NodeSwitchResult> connecting = m_n.connect->connectGuarded(node, false, sessionId, routeMode, std::nullopt);
    const NodeSwitchResult retried = co_await connecting;
    if (!retried.ok)
        recordConnectFailure(QStringLiteral("host_connect_preparation_failed"), node);
    co_return retried;
}

QCoro::Task<NodeSwitchResult> Tunnel::finalizeSelection(NodeSwitchResult result, ServerNode node)
{
    // This branch uses m_n.egress without a null check, relying on transactionalPermitted, which
    // refuses when there is none. A false answer from the preference write and an error from the
    // acknowledgement are only logged, so the committed switch is still reported.
    if (result.egressResult) {
        if (m_n.writeLastUsedNode) {
            Future<bool> writing = m_n.writeLastUsedNode(node.name());
            const bool written = co_await writing;
            if (!written)
                appLog(QStringLiteral("[Tunnel] Transactional selection preference write failed; continuing best-effort"));
        }
        try {
            Future<void> acknowledging = m_n.egress->acknowledgeApplied(*result.egressResult);
            co_await acknowledging;
        } catch (...) {
            appLog(QStringLiteral("[Tunnel] Transactional egress ACK failed: ") + describeException(std::current_exception()));
        }
        co_return NodeSwitchResult::fromEgress(*result.egressResult);
    }
    if (m_n.egress) {
        Future<bool> publishing = m_n.egress->publishSelection(node);
        co_await publishing;
    }
    if (m_n.writeLastUsedNode) {
        Future<bool> writing = m_n.writeLastUsedNode(node.name());
        const bool written = co_await writing;
        // A failed preference write does not undo the connect: the result is rebuilt as a success
        // that keeps its warning.
        if (!written)
            result = NodeSwitchResult { true, false, result.warning, false, false };
    }
    co_return result;
}

void Tunnel::recordConnectFailure(const QString& reason, const ServerNode& node)
{
    // The failure goes to two places: the core's last error, which lastError() answers, and the
    // shared error state, which also gets the node's name.
    m_n.core->setLastError(reason);
    ConnectionErrorState::instance().record(reason, reason, node.name());
}

QCoro::Task<bool> Tunnel::ensureLifecycleCurrent(int generation, QString onStale, QString onTeardownError)
{
    // A stale generation answers false even when the teardown throws, because the attempt is void
    // either way.
    if (lifecycle().isCurrent(generation))
        co_return true;
    appLog(onStale);
    try {
        Future<bool> down = disconnect();
        co_await down;
    } catch (...) {
        appLog(onTeardownError + describeException(std::current_exception()));
    }
    co_return false;
}

QCoro::Task<NodeSwitchResult> Tunnel::queuedConnect(ServerNode node, std::optional<RouteMode> routeMode, int generation, int attemptId,
    std::optional<QString> sessionId, std::shared_ptr<bool> counted)
{
    // A teardown while this waited in the queue ends it before it touches the core, so there is
    // nothing to disconnect.
    if (!lifecycle().isCurrent(generation))
        co_return failedResult();
    // The gate is asked now, after everything queued before: a switch committed ahead of this
    // one has been acknowledged by then.
    QCoro::Task<bool> gating = transactionalPermitted(node, routeMode);
    const bool transactional = co_await std::move(gating);
    // Skipped when the request was already counted on its way into the queue; counting it twice
    // would leave the total one too high.
    if (transactional && !*counted) {
        *counted = true;
        ++m_transactionalOperations;
    }
    Future<NodeSwitchResult> connecting = m_n.connect->connectGuarded(node, transactional, sessionId, routeMode, std::nullopt);
    NodeSwitchResult result = co_await connecting;
    if (result.needsCleanupConfirmation()) {
        QCoro::Task<NodeSwitchResult> reconnecting = reconnectAfterUncertainSwitch(result, node, routeMode, sessionId);
        result = co_await std::move(reconnecting);
    }
    if (result.ok) {
        // Checked before finalizeSelection, so that a connect overtaken by a teardown is taken
        // down and its node is not stored as the last used one.
        const bool current = co_await ensureLifecycleCurrent(generation,
            QStringLiteral("[Tunnel] Desktop connect completed after lifecycle change; tearing it down"),
            QStringLiteral("[Tunnel] Desktop stale-connect teardown failed: "));
        if (!current)
            co_return failedResult();
        QCoro::Task<NodeSwitchResult> finalizing = finalizeSelection(result, node);
        result = co_await std::move(finalizing);
        // The writes and the acknowledgement are waits too, so the lifecycle may have moved on
        // once more.
        const bool stillCurrent = co_await ensureLifecycleCurrent(generation,
            QStringLiteral("[Tunnel] Desktop connection lifecycle changed during durable state finalization; tearing it down"),
            QStringLiteral("[Tunnel] Desktop finalization teardown failed: "));
        if (!stillCurrent)
            co_return failedResult();
    }
    // Catches results that are not ok, which skipped both checks above; only the answer changes,
    // without a teardown.
    if (!lifecycle().isCurrent(generation))
        co_return failedResult();
    // Set before the attempt check, so a connect that succeeded is remembered even if a newer
    // request makes its answer superseded.
    if (result.ok)
        m_lastConnectedNode = node;
    // With attempts 1 and 2 requested, the first finds the counter at 2 when it finishes and
    // answers superseded, even if it connected; the second finds its own id and returns its real
    // result.
    if (m_attemptCounter != attemptId)
        co_return NodeSwitchResult { false, true, std::nullopt, true, true };
    co_return result;
}
