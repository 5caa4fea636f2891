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
    m_laneRoutingConfig.reset();
    m_laneSwapUnsupported = false;
    startLaneMonitor(true);
}

void LaneController::resetSession()
{
    m_health.reset(std::nullopt, false);
    stopMonitor();
    m_failbackPlan.reset();
    m_swapRejections.clear();
    m_failbackExcluded.clear();
    m_laneBypassAddresses.clear();
}

void LaneController::clearSplit()
{
    m_split.clear();
    m_laneStateUnknown = false;
    m_dedicatedLaneNode.reset();
    m_laneRoutingConfig.reset();
}

// --- shared helpers --------------------------------------------------------------------------

Json LaneController::laneOutbound(EntryLaneKind lane, const ServerNode& dedicated, const std::optional<ServerNode>& publicNode) const
{
    return laneOutboundOf(buildCoreOutbounds(dedicated, std::nullopt, publicNode), lane);
}

std::optional<ServerNode> LaneController::laneNodeOf(EntryLaneKind lane, const ServerNode& node) const
{
    if (lane == EntryLaneKind::dedicated)
        return m_dedicatedLaneNode ? m_dedicatedLaneNode : std::optional<ServerNode>(node);
    return m_split.publicNode();
}

void LaneController::failbackLane(const ServerNode& node, EntryLaneKind lane)
{
    const std::optional<ServerNode> laneNode = lane == EntryLaneKind::dedicated ? m_dedicatedLaneNode : m_split.publicNode();
    if (laneNode)
        pool().restoreLaneEntry(node, *laneNode, lane);
}

void LaneController::releaseLanePin(const ServerNode& node, EntryLaneKind lane, const std::optional<EntryCandidate>& failedMember)
{
    if (!failedMember || !m_failbackPlan)
        return;
    const auto target = m_failbackPlan->lanes.find(lane);
    if (target == m_failbackPlan->lanes.end() || target->second.key() != failedMember->key())
        return;
    failbackLane(node, lane);
    m_failbackPlan->lanes.erase(target);
    m_swapRejections.remove(int(lane));
    if (m_failbackPlan->lanes.empty())
        m_failbackPlan.reset();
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
