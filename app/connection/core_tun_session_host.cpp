#include "app/connection/core_tun_session_host.h"

#include "app/connection/connection_lifecycle.h"
#include "app/connection/lane_services.h"
#include "app/core/kiln_core_service.h"
#include "app/egress/entry_pool.h"
#include "app/egress/lanes/lane_controller.h"
#include "app/runtime/json_readers.h"

CoreTunSessionHost::CoreTunSessionHost(KilnCoreService& core, ConnectionLifecycle& lifecycle)
    : m_core(core)
    , m_lifecycle(lifecycle)
{
}

bool CoreTunSessionHost::isRunning() const
{
    return m_core.connected();
}

TunnelMode CoreTunSessionHost::activeMode() const
{
    return m_core.tunnelMode();
}

QString CoreTunSessionHost::routeModeName() const
{
    return ::routeModeName(m_core.requestedRouteMode());
}

std::optional<ServerNode> CoreTunSessionHost::currentNode() const
{
    return m_core.currentNode();
}

std::optional<QString> CoreTunSessionHost::connectionSessionId() const
{
    return m_core.connectionSessionId();
}

void CoreTunSessionHost::adoptSwitchedNode(const ServerNode& node, const QString& connectionSessionId)
{
    m_core.adoptSwitchedNode(node, connectionSessionId);
}

bool CoreTunSessionHost::chainExitActive() const
{
    return m_core.chainExitActive();
}

std::optional<QString> CoreTunSessionHost::lastError() const
{
    return m_core.lastError();
}

void CoreTunSessionHost::setLastError(std::optional<QString> text)
{
    m_core.setLastError(std::move(text));
}

int CoreTunSessionHost::connectionLifecycleGeneration() const
{
    return m_lifecycle.generation();
}

int CoreTunSessionHost::activeConnectionTeardowns() const
{
    return m_lifecycle.activeTeardowns();
}

Future<void> CoreTunSessionHost::acquireConnectionLock()
{
    return m_core.acquireConnectionLock();
}

void CoreTunSessionHost::releaseConnectionLock()
{
    m_core.releaseConnectionLock();
}

std::optional<QString> CoreTunSessionHost::laneSplitNodeServer() const
{
    const LaneSplitState& split = LaneServices::controller().splitState();
    if (!split.plan() || !split.isActive())
        return std::nullopt;
    return split.plan()->node.server().trimmed();
}

QStringList CoreTunSessionHost::laneBypassAddresses() const
{
    return LaneServices::controller().laneBypassAddresses();
}

Future<ServerNode> CoreTunSessionHost::mapNodeToEntry(const ServerNode& node)
{
    return EntryPool::instance().resolveNodeEndpoint(node);
}

Future<bool> CoreTunSessionHost::entryPoolServes(const ServerNode& node)
{
    Future<void> restored = EntryPool::instance().ensureCacheRestored();
    Completer<bool> serves;
    restored.onReady([node, serves]() mutable {
        const std::optional<std::string> origin = jsonString(jsonEntry(node.options(), "entry_pool_origin_host"));
        serves.complete(EntryPool::instance().entryForNode(node).has_value() || (origin && !toQString(*origin).trimmed().isEmpty()));
    });
    return serves.future();
}

Future<std::optional<Json>> CoreTunSessionHost::kernelCapabilities(bool allowCached)
{
    return Future<std::optional<Json>>::ready(m_core.kernelCapabilities(false, allowCached));
}

bool CoreTunSessionHost::selectionRestored() const
{
    return m_core.selectionRestored();
}

bool CoreTunSessionHost::userChainExitActive() const
{
    // No personal chain exit can be configured in this build.
    return false;
}

QString CoreTunSessionHost::controlPlaneFingerprint() const
{
    return m_core.controlPlaneFingerprint();
}

void CoreTunSessionHost::resetLivenessState()
{
    m_core.resetLivenessState();
}

void CoreTunSessionHost::recordCoreFailure(const QString& message, const QString& failureType)
{
    m_core.recordCoreFailure(failureType, message);
}

void CoreTunSessionHost::recordCrash(const QString& type, const QString& message, const Json& extra)
{
    m_core.neighbours().diagnostics->recordCrash(type, message, QString(), extra);
}

void CoreTunSessionHost::recordLaneDiagnostic(const QString& code, const Json& details)
{
    LaneServices::controller().recordLaneDiagnostic(code, details);
}

Future<void> CoreTunSessionHost::disconnectByUser()
{
    return m_core.neighbours().connection->disconnectByUser();
}
