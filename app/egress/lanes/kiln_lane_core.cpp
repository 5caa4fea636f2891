#include "app/egress/lanes/kiln_lane_core.h"

#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/system_net/tun/desktop_tun_session.h"

#include <qcoro/qcorotask.h>

KilnLaneCore::KilnLaneCore(KilnCoreService& core)
    : m_core(core)
{
}

bool KilnLaneCore::connected() const
{
    return m_core.connected();
}

bool KilnLaneCore::coreLoaded() const
{
    return m_core.ffiLoaded();
}

bool KilnLaneCore::hasSwapOutbounds() const
{
    return m_core.bindings().isInitialized() && m_core.bindings().exports().zyn_swap_outbounds != nullptr;
}

std::optional<ServerNode> KilnLaneCore::currentNode() const
{
    return m_core.currentNode();
}

std::optional<ServerNode> KilnLaneCore::dialNode() const
{
    return m_core.dialNode();
}

std::optional<ServerNode> KilnLaneCore::lastRequestedNode() const
{
    return m_core.lastRequestedNode();
}

std::optional<QString> KilnLaneCore::connectionSessionId() const
{
    return m_core.connectionSessionId();
}

std::optional<QString> KilnLaneCore::installedConfig() const
{
    return m_core.activeConfigJson();
}

TunnelMode KilnLaneCore::tunnelMode() const
{
    return m_core.tunnelMode();
}

bool KilnLaneCore::chainExitInstalled() const
{
    return m_core.chainExitActive();
}

bool KilnLaneCore::recoveryInProgress() const
{
    return m_core.recoveryInProgress();
}

bool KilnLaneCore::teardownInProgress() const
{
    return m_core.cleanupRunning() || m_core.cleanupPending();
}

int KilnLaneCore::connectGeneration() const
{
    return m_core.connectGeneration();
}

RouteMode KilnLaneCore::routeMode() const
{
    return m_core.requestedRouteMode();
}

bool KilnLaneCore::connectionLockHeld() const
{
    return m_core.connectionLockHeld();
}

Future<void> KilnLaneCore::acquireConnectionLock()
{
    return m_core.acquireConnectionLock();
}

void KilnLaneCore::releaseConnectionLock()
{
    m_core.releaseConnectionLock();
}

Future<void> KilnLaneCore::connectionLockReleased()
{
    return m_core.connectionLockReleased();
}

std::optional<Json> KilnLaneCore::capabilities()
{
    return m_core.kernelCapabilities(false, false);
}

std::optional<QString> KilnLaneCore::recentFlows(int limit)
{
    return m_core.recentFlowsJson(limit);
}

std::optional<Json> KilnLaneCore::egressTraffic(const QString& tag)
{
    if (!m_core.ffiLoaded())
        return std::nullopt;
    return m_core.bindings().queryEgressTraffic(tag);
}

Future<OutboundSwapResult> KilnLaneCore::swapOutbounds(const QString& request)
{
    return m_core.bindings().swapOutbounds(request);
}

Future<qint64> KilnLaneCore::reloadRouting(const QString& payload)
{
    return m_core.bindings().reloadRouting(payload);
}

void KilnLaneCore::resetLivenessProbe()
{
    m_core.resetLivenessState();
}

void KilnLaneCore::adoptLaneSwitch(
    const ServerNode& currentNode, const ServerNode& dialNode, const std::optional<QString>& sessionId, const QString& config)
{
    m_core.adoptLaneSwitch(currentNode, dialNode, sessionId, config);
    // A completed switch leaves no failure of the attempts before it on display.
    m_core.setLastError(std::nullopt);
    if (m_core.tunnelMode() == TunnelMode::tun)
        m_core.startMemoryWatchdog(dialNode);
}

Future<bool> KilnLaneCore::reconnect(const ServerNode& node, RouteMode routeMode)
{
    if (!m_reconnect)
        return Future<bool>::ready(false);
    return m_reconnect(node, routeMode);
}

Future<ServerNode> KilnLaneCore::preResolveNodeForTun(const ServerNode& node)
{
    if (!m_tun)
        return Future<ServerNode>::ready(node);
    return toFuture(m_tun->addresses().preResolveNodeForTun(node, TunnelMode::tun));
}

namespace {

QCoro::Task<std::optional<QStringList>> reconcileAndRead(DesktopTunSession* tun, QString reason)
{
    QCoro::Task<void> reconciling = tun->upkeep().reconcileTunBypass(std::move(reason), true);
    co_await std::move(reconciling);
    co_return tun->state().nodeBypass;
}

} // namespace

Future<std::optional<QStringList>> KilnLaneCore::reconcileTunBypass(const QString& reason)
{
    if (!m_tun)
        return Future<std::optional<QStringList>>::ready(std::nullopt);
    return toFuture(reconcileAndRead(m_tun, reason));
}

void KilnLaneCore::markLaneSwapBypassPending(const ServerNode& node, const QString& reason)
{
    if (m_tun)
        m_tun->upkeep().markLaneSwapBypassPending(node, reason);
}

void KilnLaneCore::clearLaneSwapBypassPending()
{
    if (m_tun)
        m_tun->state().laneSwapBypassPending.clear();
}
