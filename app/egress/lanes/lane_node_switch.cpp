#include "app/egress/lanes/lane_node_switch.h"

#include "app/egress/entry_node_mapping.h"
#include "app/egress/in_place_swap.h"
#include "app/egress/lane_swap_request.h"
#include "app/egress/lanes/lane_controller.h"
#include "app/log/secure_logger.h"
#include "app/nodes/core_outbounds.h"
#include "app/runtime/exception_type_name.h"

namespace {

Json routingOf(const std::optional<QString>& config)
{
    if (!config)
        return Json();
    const std::optional<Json> document = parseJson(config->toUtf8());
    if (!document || !document->is_object() || !document->contains("R"))
        return Json();
    return (*document)["R"];
}

Json retagged(Json outbound, const char* tag)
{
    if (outbound.is_object())
        outbound["t"] = tag;
    return outbound;
}

Json switchDetails(qint64 rc, qint64 terminated)
{
    Json details = Json::object();
    details["tags"] = "proxy,p2";
    details["rc"] = rc;
    details["terminated"] = terminated;
    details["terminate_displaced"] = true;
    return details;
}

} // namespace

LaneNodeSwitch::LaneNodeSwitch(LaneController& lanes)
    : m_lanes(lanes)
{
}

Future<std::optional<NodeSwitchResult>> LaneNodeSwitch::switchNodeViaLanes(
    ServerNode target, int connectGeneration, std::optional<QString> sessionId, TunnelMode tunnelMode)
{
    return toFuture(switchTask(std::move(target), connectGeneration, std::move(sessionId), tunnelMode));
}

std::optional<NodeSwitchResult> LaneNodeSwitch::fallback()
{
    m_lanes.recordLaneDiagnostic(QStringLiteral("lane_node_switch_fallback_restart"));
    return std::nullopt;
}

QCoro::Task<std::optional<NodeSwitchResult>> LaneNodeSwitch::switchTask(
    ServerNode target, int connectGeneration, std::optional<QString> sessionId, TunnelMode tunnelMode)
{
    const std::optional<LaneSplitPlan> current = m_lanes.splitState().plan();
    auto fallbackIfLanes = [this, &current]() -> std::optional<NodeSwitchResult> { return current ? fallback() : std::nullopt; };
    if (!m_lanes.core().connected() || !m_lanes.core().currentNode() || tunnelMode != m_lanes.core().tunnelMode()
        || m_lanes.core().chainExitInstalled())
        co_return std::nullopt;
    if ((m_lanes.dependencies().bundleActive && m_lanes.dependencies().bundleActive()) || m_lanes.laneSwapUnsupported()
        || m_lanes.laneStateUnknown() || m_lanes.core().teardownInProgress() || connectGeneration != m_lanes.core().connectGeneration())
        co_return fallbackIfLanes();
    const std::optional<Json> capabilities = m_lanes.core().capabilities();
    const std::optional<LaneSplitCapability> laneCapability = LaneSplitCapability::parse(capabilities);
    const RoutingCapability routingCapability = RoutingCapability::parse(capabilities);
    if (!laneCapability || !m_lanes.core().hasSwapOutbounds()
        || (m_lanes.dependencies().chainExitActive && m_lanes.dependencies().chainExitActive()))
        co_return fallbackIfLanes();
    const EntryPoolSplitState poolSplit = m_lanes.pool().planPoolSplit(target);
    LaneBypassTest tunTest;
    if (tunnelMode == TunnelMode::tun)
        tunTest = [](const ServerNode& publicNode) {
            return lanePlanningBypassFilter(publicNode, QStringLiteral("lane node switch planning"));
        };
    const LaneSplitDecision decision = decideLaneSplit(
        tunTest, false, laneCapability, m_lanes.core().coreLoaded(), target, routingCapability, poolSplit, m_lanes.dependencies().record);
    if (!current && !decision.plan)
        co_return std::nullopt;
    static const QStringList refusals { QStringLiteral("disabled_lane_capability"), QStringLiteral("lane_capability_inconsistent"),
        QStringLiteral("disabled_routing_capability"), QStringLiteral("disabled_chain"), QStringLiteral("builder_inputs_inconsistent"),
        QStringLiteral("disabled_tun_bypass") };
    if (decision.reason && refusals.contains(*decision.reason))
        co_return fallback();
    if (!current && !routingCapability.hotReloadSupported)
        co_return fallback();

    std::exception_ptr failure;
    try {
        ServerNode dial = target;
        if (decision.dedicatedNode) {
            dial = *decision.dedicatedNode;
        } else if (tunnelMode == TunnelMode::tun) {
            Future<ServerNode> resolving = m_lanes.core().preResolveNodeForTun(target);
            dial = co_await resolving;
        } else if (m_lanes.dependencies().resolveEndpoint) {
            Future<ServerNode> resolving = m_lanes.dependencies().resolveEndpoint(target);
            dial = co_await resolving;
        }
        std::optional<LaneSplitPlan> plan = decision.plan;
        if (!plan && current)
            plan = LaneSplitPlan { dial, current->downloadRules, current->poolId };
        const std::optional<QString> installed = m_lanes.core().installedConfig();
        if (!installed || !m_lanes.dependencies().buildConfig)
            co_return fallback();
        Future<QString> building = m_lanes.dependencies().buildConfig(dial, capabilities, sessionId, plan);
        const QString built = co_await building;
        if (!sameConfigApartFromLanes(*installed, built))
            co_return fallback();
        if (!m_lanes.updateLaneClientIdentity(target))
            co_return fallback();

        const Json newOutbounds = buildCoreOutbounds(dial, std::nullopt, plan ? std::optional<ServerNode>(plan->node) : std::nullopt);
        const Json proxy = laneOutboundOf(newOutbounds, EntryLaneKind::dedicated);
        const Json publicLane = plan ? laneOutboundOf(newOutbounds, EntryLaneKind::public_) : retagged(proxy, "p2");
        const ServerNode running = m_lanes.core().dialNode().value_or(*m_lanes.core().currentNode());
        const Json runningOutbounds
            = buildCoreOutbounds(running, std::nullopt, current ? std::optional<ServerNode>(current->node) : std::nullopt);
        const bool unchanged = current && sameOutboundIgnoringExtras(proxy, laneOutboundOf(runningOutbounds, EntryLaneKind::dedicated))
            && sameOutboundIgnoringExtras(publicLane, laneOutboundOf(runningOutbounds, EntryLaneKind::public_));

        const Json oldRouting = m_laneRoutingConfig.value_or(routingOf(installed));
        const Json newRouting = routingOf(built);
        const bool routingChanged = compactJson(stripConfigExtras(oldRouting)) != compactJson(stripConfigExtras(newRouting));
        if (routingChanged && !routingCapability.hotReloadSupported)
            co_return fallback();
        const bool sessionChanges = sessionId && sessionId != m_lanes.core().connectionSessionId();
        if (unchanged && sessionChanges)
            co_return fallback(); // the session id cannot change alone

        bool swapped = false;
        qint64 displaced = 0;
        std::optional<QString> commitSession = m_lanes.core().connectionSessionId();
        if (!unchanged) {
            // The new servers leave the tunnel before the lanes dial them.
            QList<ServerNode> laneNodes { dial };
            if (plan)
                laneNodes.append(plan->node);
            QCoro::Task<bool> preparing = m_lanes.prepareLaneBypass(laneNodes);
            const bool prepared = co_await std::move(preparing);
            if (!prepared) {
                QStringList servers;
                for (const ServerNode& laneNode : std::as_const(laneNodes))
                    servers.append(laneNode.server());
                m_lanes.keepLaneBypassAddresses(servers);
                co_return fallback();
            }
            std::optional<QString> swapSession = sessionId ? sessionId : m_lanes.core().connectionSessionId();
            if (swapSession && (swapSession->isEmpty() || !supportsRulePreservingSwap(capabilities)))
                swapSession.reset();
            const QString request = buildLaneSwapRequest(Json::array({ proxy, publicLane }), true, swapSession);
            if (m_lanes.core().teardownInProgress() || connectGeneration != m_lanes.core().connectGeneration()) {
                m_lanes.clearLaneBypassAddresses();
                co_return fallback();
            }
            const OutboundSwapResult result = co_await m_lanes.core().swapOutbounds(request);
            switch (result.kind()) {
            case OutboundSwapResult::Kind::unsupported:
            case OutboundSwapResult::Kind::error:
                m_lanes.keepLaneBypassAddresses({ outboundServerAddress(proxy), outboundServerAddress(publicLane) });
                co_return fallback();
            case OutboundSwapResult::Kind::failed:
                m_lanes.markLaneStateUnknown();
                m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_state_unknown"), switchDetails(result.code(), 0));
                co_return std::nullopt;
            case OutboundSwapResult::Kind::applied:
                m_lanes.health().clearLatches();
                swapped = true;
                displaced = result.count();
                if (swapSession)
                    commitSession = swapSession;
                break;
            }
        }
        if (routingChanged) {
            Future<qint64> reloading = m_lanes.core().reloadRouting(routingReloadPayload(newRouting));
            const qint64 rc = co_await reloading;
            if (rc != 0) {
                // The new outbounds run under the old routing: this is no completed switch.
                // The restart that follows installs the whole configuration.
                m_lanes.recordLaneDiagnostic(QStringLiteral("lane_reload_failed"));
                m_lanes.clearLaneBypassAddresses();
                co_return fallback();
            }
            m_laneRoutingConfig = newRouting;
        }
        if (unchanged && !sessionChanges)
            m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_noop_skipped"));
        commitLaneSwitch(
            commitSession, dial, target, decision.plan ? poolSplit.poolId : std::nullopt, swapped, decision.plan.has_value(), plan, built);
        if (swapped)
            m_lanes.recordLaneDiagnostic(QStringLiteral("lane_node_switch_swap"), switchDetails(displaced, displaced));
        co_return NodeSwitchResult { true, false, std::nullopt, false, false };
    } catch (...) {
        failure = std::current_exception();
    }
    appLog(QStringLiteral("[KilnCore] lane node switch preparation failed: ") + exceptionTypeName(failure) + QLatin1Char('\n')
        + describeException(failure));
    m_lanes.clearLaneBypassAddresses();
    co_return fallback();
}

void LaneNodeSwitch::commitLaneSwitch(const std::optional<QString>& sessionId, const ServerNode& dial, const ServerNode& target,
    const std::optional<QString>& poolId, bool swapped, bool decisionHasPlan, const std::optional<LaneSplitPlan>& plan,
    const QString& config)
{
    const std::optional<ServerNode> previous = m_lanes.core().currentNode();
    const bool changed
        = !previous || previous->outboundIdentity() != target.outboundIdentity() || m_lanes.core().connectionSessionId() != sessionId;
    // In TUN mode the session's node is the one it dials: the address its bypass carries.
    m_lanes.core().adoptLaneSwitch(m_lanes.tunMode() ? dial : target, dial, sessionId, config);
    m_lanes.adoptSwitchedSplit(dial, target, poolId, decisionHasPlan, plan);
    LaneMonitor& monitor = m_lanes.monitor();
    if (!plan || !m_lanes.splitState().isActive())
        monitor.stopMonitor();
    else if (swapped)
        monitor.startLaneMonitor(true);
    else if (!monitor.running())
        monitor.startLaneMonitor(false);
    if (changed)
        m_lanes.failback().afterLaneSwitch(target, dial, poolId, decisionHasPlan, plan);
    m_lanes.core().resetLivenessProbe();
    m_lanes.clearLaneBypassAddresses();
    m_lanes.core().clearLaneSwapBypassPending();
}
