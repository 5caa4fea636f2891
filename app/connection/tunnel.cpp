#include "app/connection/tunnel.h"

#include "app/core/kiln_core_service.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"

namespace {

NodeSwitchResult failedResult()
{
    return NodeSwitchResult { false, true, std::nullopt, false, false };
}

} // namespace

Tunnel::Tunnel(Neighbours neighbours)
    : m_n(std::move(neighbours))
{
}

bool Tunnel::isConnected() const
{
    return m_n.core->connected();
}

bool Tunnel::isBusy() const
{
    return m_inFlightConnects > 0 || m_n.core->connected() || m_n.core->cleanupPending() || m_n.core->connecting();
}

bool Tunnel::mayOutlastUiTimeout() const
{
    // No transactional in-place switch exists yet, so only a running TUN or queued work counts.
    return (m_n.core->effectiveTunnelMode() == TunnelMode::tun && m_n.core->connected()) || m_queuedOperations > 0;
}

Future<bool> Tunnel::disconnect()
{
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
    return connectSucceeded(connectNode(std::move(node), std::move(sessionId), false, routeMode));
}

QCoro::Task<NodeSwitchResult> Tunnel::connectNodeTask(
    ServerNode node, std::optional<QString> sessionId, bool userInitiated, std::optional<RouteMode> routeMode)
{
    ++m_inFlightConnects;
    ++m_connectRequests;
    if (m_connectRequestListener)
        m_connectRequestListener(m_connectRequests);
    try {
        const int attemptId = ++m_attemptCounter;
        const int generation = lifecycle().generation();
        if (userInitiated)
            lifecycle().noteUserConnect();
        if (m_n.ensureRulesReady) {
            Future<void> ready = m_n.ensureRulesReady();
            co_await ready;
        }
        if (m_n.tunPreflight && m_n.core->effectiveTunnelMode() == TunnelMode::tun) {
            Future<void> checked = m_n.tunPreflight();
            co_await checked;
            const bool current = co_await ensureLifecycleCurrent(generation,
                QStringLiteral("[Tunnel] Connection lifecycle changed during Windows TUN preflight"),
                QStringLiteral("[Tunnel] Windows preflight revocation teardown failed: "));
            if (!current) {
                --m_inFlightConnects;
                co_return NodeSwitchResult {};
            }
        }
        Future<NodeSwitchResult> queued = enqueue<NodeSwitchResult>(false, [this, node, routeMode, generation, attemptId, sessionId] {
            return toFuture(queuedConnect(node, routeMode, generation, attemptId, sessionId));
        });
        const NodeSwitchResult result = co_await queued;
        --m_inFlightConnects;
        co_return result;
    } catch (...) {
        --m_inFlightConnects;
        throw;
    }
}

QCoro::Task<bool> Tunnel::ensureLifecycleCurrent(int generation, QString onStale, QString onTeardownError)
{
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

QCoro::Task<NodeSwitchResult> Tunnel::queuedConnect(
    ServerNode node, std::optional<RouteMode> routeMode, int generation, int attemptId, std::optional<QString> sessionId)
{
    // No transactional egress journal exists yet, so there is no debt to pay before connecting.
    if (!lifecycle().isCurrent(generation))
        co_return failedResult();
    Future<NodeSwitchResult> connecting = m_n.connect->connectGuarded(node, false, sessionId, routeMode, std::nullopt);
    NodeSwitchResult result = co_await connecting;
    if (result.ok) {
        const bool current = co_await ensureLifecycleCurrent(generation,
            QStringLiteral("[Tunnel] Desktop connect completed after lifecycle change; tearing it down"),
            QStringLiteral("[Tunnel] Desktop stale-connect teardown failed: "));
        if (!current)
            co_return failedResult();
        if (m_n.writeLastUsedNode) {
            Future<bool> writing = m_n.writeLastUsedNode(node.name());
            const bool written = co_await writing;
            if (!written)
                result = NodeSwitchResult { true, false, result.warning, false, false };
        }
        const bool stillCurrent = co_await ensureLifecycleCurrent(generation,
            QStringLiteral("[Tunnel] Desktop connection lifecycle changed during durable state finalization; tearing it down"),
            QStringLiteral("[Tunnel] Desktop finalization teardown failed: "));
        if (!stillCurrent)
            co_return failedResult();
    }
    if (!lifecycle().isCurrent(generation))
        co_return failedResult();
    if (result.ok)
        m_lastConnectedNode = node;
    if (m_attemptCounter != attemptId)
        co_return NodeSwitchResult { false, true, std::nullopt, true, true };
    co_return result;
}
