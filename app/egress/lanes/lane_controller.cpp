#include "app/egress/lanes/lane_controller.h"

#include "app/egress/entry_node_mapping.h"
#include "app/egress/in_place_swap.h"
#include "app/egress/lane_swap_request.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/nodes/core_outbounds.h"
#include "app/runtime/app_error.h"
#include "app/runtime/exception_type_name.h"
#include "app/runtime/spawn.h"
#include "app/system_net/tun/tun_bypass_filters.h"

LaneController::LaneController(Dependencies dependencies)
    : m_deps(std::move(dependencies))
    , m_split(*m_deps.pool)
    , m_monitor(*this)
    , m_failback(*this)
    , m_nodeSwitch(*this)
{
}

std::optional<Json> LaneController::activeLanePlanSummary() const
{
    if (!m_split.plan())
        return std::nullopt;
    Json summary = Json::object();
    summary["pool_id"] = m_split.poolId() ? toJson(*m_split.poolId()) : Json();
    return summary;
}

void LaneController::recordLaneDiagnostic(const QString& code, const Json& details)
{
    try {
        if (m_deps.record)
            m_deps.record(code, m_split.poolId(), details);
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] lane diagnostic record failed: ") + exceptionTypeName(std::current_exception())
            + QLatin1Char('\n') + describeException(std::current_exception()));
    }
}

// --- connect ---------------------------------------------------------------------------------

LaneConnectPlan LaneController::planConnect(const ServerNode& node, TunnelMode mode)
{
    if (m_deps.clearNotedCodes)
        m_deps.clearNotedCodes();
    const std::optional<Json> capabilities = core().capabilities();
    const EntryPoolSplitState poolPlan = pool().planPoolSplit(node);
    const bool chainExit = m_deps.chainExitActive && m_deps.chainExitActive();
    // In TUN mode the public lane's server must be kept out of the tunnel it carries.
    LaneBypassTest tunTest;
    if (mode == TunnelMode::tun)
        tunTest = [](const ServerNode& publicNode) { return lanePlanningBypassFilter(publicNode, QStringLiteral("lane split planning")); };
    LaneSplitDecision decision = decideLaneSplit(tunTest, chainExit, LaneSplitCapability::parse(capabilities), core().coreLoaded(), node,
        RoutingCapability::parse(capabilities), poolPlan, m_deps.record);
    return LaneConnectPlan { std::move(decision), poolPlan.poolId };
}

void LaneController::afterConnect(const ServerNode& effectiveNode, const ServerNode& requestedNode, const LaneConnectPlan& plan,
    const std::optional<LaneSplitPlan>& installedPlan)
{
    m_split.update(effectiveNode, requestedNode, plan.poolId, plan.decision.plan.has_value(), installedPlan);
    m_dedicatedLaneNode = m_split.plan() ? std::optional<ServerNode>(effectiveNode) : std::nullopt;
    m_nodeSwitch.forgetReloadedRouting();
    m_laneSwapUnsupported = false;
    m_monitor.startLaneMonitor(true);
}

void LaneController::resetSession()
{
    m_health.reset(std::nullopt, false);
    m_monitor.stopMonitor();
    m_failback.resetSession();
    m_laneBypassAddresses.clear();
}

void LaneController::clearSplit()
{
    m_split.clear();
    m_laneStateUnknown = false;
    m_dedicatedLaneNode.reset();
    m_nodeSwitch.forgetReloadedRouting();
}

void LaneController::adoptSwappedLanes(const ServerNode& dedicatedNode, const ServerNode& publicNode, const ServerNode& laneNode)
{
    m_split.setLaneNodes(dedicatedNode, publicNode);
    m_dedicatedLaneNode = dedicatedNode;
    m_laneBypassAddresses.removeAll(laneNode.server().trimmed());
}

void LaneController::adoptSwitchedSplit(const ServerNode& dial, const ServerNode& target, const std::optional<QString>& poolId,
    bool decisionHasPlan, const std::optional<LaneSplitPlan>& plan)
{
    if (!plan) {
        m_split.clear();
        m_dedicatedLaneNode.reset();
        return;
    }
    m_split.update(dial, target, poolId, decisionHasPlan, plan);
    m_dedicatedLaneNode = dial;
}

// --- shared helpers --------------------------------------------------------------------------

Json LaneController::laneOutbound(EntryLaneKind lane, const ServerNode& dedicated, const std::optional<ServerNode>& publicNode) const
{
    return laneOutboundOf(buildCoreOutbounds(dedicated, std::nullopt, publicNode), lane);
}

void LaneController::failbackLane(const ServerNode& node, EntryLaneKind lane)
{
    const std::optional<ServerNode> laneNode = lane == EntryLaneKind::dedicated ? m_dedicatedLaneNode : m_split.publicNode();
    if (laneNode)
        pool().restoreLaneEntry(node, *laneNode, lane);
}

bool LaneController::updateLaneClientIdentity(const ServerNode& node)
{
    // A failure here must not let the switch pass the kill-switch gate: fail closed, and the
    // caller restarts the session, whose connect checks the kill switch on its own.
    try {
        if (m_deps.updateClientIdentity)
            m_deps.updateClientIdentity(node.server() + QLatin1Char(':') + QString::number(node.port()));
        return !(m_deps.killSwitchEngaged && m_deps.killSwitchEngaged());
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] lane updateClientIdentity failed; switching by restart: ")
            + redactSensitive(describeException(std::current_exception())));
        return false;
    }
}

// --- TUN bypass of the lanes -----------------------------------------------------------------

void LaneController::keepLaneBypassAddresses(const QStringList& servers)
{
    for (const QString& server : servers) {
        const QString trimmed = server.trimmed();
        if (!trimmed.isEmpty() && !m_laneBypassAddresses.contains(trimmed))
            m_laneBypassAddresses.append(trimmed);
    }
}

QCoro::Task<bool> LaneController::prepareLaneBypass(QList<ServerNode> nodes)
{
    if (!tunMode())
        co_return true;
    QStringList servers;
    for (const ServerNode& node : std::as_const(nodes)) {
        const QString server = node.server().trimmed();
        if (!server.isEmpty() && !servers.contains(server))
            servers.append(server);
    }
    if (servers.isEmpty())
        co_return false;
    QStringList needed;
    for (const QString& server : std::as_const(servers))
        if (!TunBypassFilters::isCoveredByPrivateBypass(server))
            needed.append(server);
    const QStringList kept = TunBypassFilters::filterBypassIps(needed, QStringLiteral("lane swap"));
    for (const QString& server : std::as_const(needed))
        if (!kept.contains(server))
            co_return false;
    keepLaneBypassAddresses(needed);
    Future<std::optional<QStringList>> reconciling = core().reconcileTunBypass(QStringLiteral("lane_swap"));
    const std::optional<QStringList> applied = co_await reconciling;
    if (!applied)
        co_return false;
    for (const QString& server : std::as_const(needed))
        if (!applied->contains(server))
            co_return false;
    co_return true;
}
