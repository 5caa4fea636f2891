// A node switch inside one split pool without a restart: the new proxy and public-lane
// outbounds are swapped into the running core and the routing hot-reloaded when it changed
// with them. Anything else of the running configuration must stay equal; otherwise, and on
// every refusal, the caller restarts the core.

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

Future<std::optional<NodeSwitchResult>> LaneController::switchNodeViaLanes(
    ServerNode target, int connectGeneration, std::optional<QString> sessionId, TunnelMode tunnelMode)
{
    return toFuture(switchTask(std::move(target), connectGeneration, std::move(sessionId), tunnelMode));
}

std::optional<NodeSwitchResult> LaneController::fallback()
{
    recordLaneDiagnostic(QStringLiteral("lane_node_switch_fallback_restart"));
    return std::nullopt;
}

QCoro::Task<std::optional<NodeSwitchResult>> LaneController::switchTask(
    ServerNode target, int connectGeneration, std::optional<QString> sessionId, TunnelMode tunnelMode)
{
    const std::optional<LaneSplitPlan> current = m_split.plan();
    auto fallbackIfLanes = [this, &current]() -> std::optional<NodeSwitchResult> { return current ? fallback() : std::nullopt; };
    if (!core().connected() || !core().currentNode() || tunnelMode != core().tunnelMode() || core().chainExitInstalled())
        co_return std::nullopt;
    if ((m_deps.bundleActive && m_deps.bundleActive()) || m_laneSwapUnsupported || m_laneStateUnknown || core().teardownInProgress()
        || connectGeneration != core().connectGeneration())
        co_return fallbackIfLanes();
    const std::optional<Json> capabilities = core().capabilities();
    const std::optional<LaneSplitCapability> laneCapability = LaneSplitCapability::parse(capabilities);
    const RoutingCapability routingCapability = RoutingCapability::parse(capabilities);
    if (!laneCapability || !core().hasSwapOutbounds() || (m_deps.chainExitActive && m_deps.chainExitActive()))
        co_return fallbackIfLanes();
    const EntryPoolSplitState poolSplit = pool().planPoolSplit(target);
    LaneBypassTest tunTest;
    if (tunnelMode == TunnelMode::tun)
        tunTest = [](const ServerNode& publicNode) {
            return lanePlanningBypassFilter(publicNode, QStringLiteral("lane node switch planning"));
        };
    const LaneSplitDecision decision
        = decideLaneSplit(tunTest, false, laneCapability, core().coreLoaded(), target, routingCapability, poolSplit, m_deps.record);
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
            Future<ServerNode> resolving = core().preResolveNodeForTun(target);
            dial = co_await resolving;
        } else if (m_deps.resolveEndpoint) {
            Future<ServerNode> resolving = m_deps.resolveEndpoint(target);
            dial = co_await resolving;
        }
        std::optional<LaneSplitPlan> plan = decision.plan;
        if (!plan && current)
            plan = LaneSplitPlan { dial, current->downloadRules, current->poolId };
        const std::optional<QString> installed = core().installedConfig();
        if (!installed || !m_deps.buildConfig)
            co_return fallback();
        Future<QString> building = m_deps.buildConfig(dial, capabilities, sessionId, plan);
        const QString built = co_await building;
        if (!sameConfigApartFromLanes(*installed, built))
            co_return fallback();
        if (!updateLaneClientIdentity(target))
            co_return fallback();

        const Json newOutbounds = buildCoreOutbounds(dial, std::nullopt, plan ? std::optional<ServerNode>(plan->node) : std::nullopt);
        const Json proxy = laneOutboundOf(newOutbounds, EntryLaneKind::dedicated);
        const Json publicLane = plan ? laneOutboundOf(newOutbounds, EntryLaneKind::public_) : retagged(proxy, "p2");
        const ServerNode running = core().dialNode().value_or(*core().currentNode());
        const Json runningOutbounds
            = buildCoreOutbounds(running, std::nullopt, current ? std::optional<ServerNode>(current->node) : std::nullopt);
        const bool unchanged = current && sameOutboundIgnoringExtras(proxy, laneOutboundOf(runningOutbounds, EntryLaneKind::dedicated))
            && sameOutboundIgnoringExtras(publicLane, laneOutboundOf(runningOutbounds, EntryLaneKind::public_));

        const Json oldRouting = m_laneRoutingConfig.value_or(routingOf(installed));
        const Json newRouting = routingOf(built);
        const bool routingChanged = compactJson(stripConfigExtras(oldRouting)) != compactJson(stripConfigExtras(newRouting));
        if (routingChanged && !routingCapability.hotReloadSupported)
            co_return fallback();
        const bool sessionChanges = sessionId && sessionId != core().connectionSessionId();
        if (unchanged && sessionChanges)
            co_return fallback(); // the session id cannot change alone

        bool swapped = false;
        qint64 displaced = 0;
        std::optional<QString> commitSession = core().connectionSessionId();
        if (!unchanged) {
            // The new servers leave the tunnel before the lanes dial them.
            QList<ServerNode> laneNodes { dial };
            if (plan)
                laneNodes.append(plan->node);
            QCoro::Task<bool> preparing = prepareLaneBypass(laneNodes);
            const bool prepared = co_await std::move(preparing);
            if (!prepared) {
                QStringList servers;
                for (const ServerNode& laneNode : std::as_const(laneNodes))
                    servers.append(laneNode.server());
                keepLaneBypassAddresses(servers);
                co_return fallback();
            }
            std::optional<QString> swapSession = sessionId ? sessionId : core().connectionSessionId();
            if (swapSession && (swapSession->isEmpty() || !supportsRulePreservingSwap(capabilities)))
                swapSession.reset();
            const QString request = buildLaneSwapRequest(Json::array({ proxy, publicLane }), true, swapSession);
            if (core().teardownInProgress() || connectGeneration != core().connectGeneration()) {
                m_laneBypassAddresses.clear();
                co_return fallback();
            }
            const OutboundSwapResult result = co_await core().swapOutbounds(request);
            switch (result.kind()) {
            case OutboundSwapResult::Kind::unsupported:
            case OutboundSwapResult::Kind::error:
                keepLaneBypassAddresses({ outboundServerAddress(proxy), outboundServerAddress(publicLane) });
                co_return fallback();
            case OutboundSwapResult::Kind::failed:
                m_laneStateUnknown = true;
                recordLaneDiagnostic(QStringLiteral("lane_swap_state_unknown"), switchDetails(result.code(), 0));
                co_return std::nullopt;
            case OutboundSwapResult::Kind::applied:
                m_health.clearLatches();
                swapped = true;
                displaced = result.count();
                if (swapSession)
                    commitSession = swapSession;
                break;
            }
        }
        if (routingChanged) {
            Future<qint64> reloading = core().reloadRouting(routingReloadPayload(newRouting));
            const qint64 rc = co_await reloading;
            if (rc != 0) {
                // The new outbounds run under the old routing: this is no completed switch.
                // The restart that follows installs the whole configuration.
                recordLaneDiagnostic(QStringLiteral("lane_reload_failed"));
                m_laneBypassAddresses.clear();
                co_return fallback();
            }
            m_laneRoutingConfig = newRouting;
        }
        if (unchanged && !sessionChanges)
            recordLaneDiagnostic(QStringLiteral("lane_swap_noop_skipped"));
        commitLaneSwitch(
            commitSession, dial, target, decision.plan ? poolSplit.poolId : std::nullopt, swapped, decision.plan.has_value(), plan, built);
        if (swapped)
            recordLaneDiagnostic(QStringLiteral("lane_node_switch_swap"), switchDetails(displaced, displaced));
        co_return NodeSwitchResult { true, false, std::nullopt, false, false };
    } catch (...) {
        failure = std::current_exception();
    }
    appLog(QStringLiteral("[KilnCore] lane node switch preparation failed: ") + exceptionTypeName(failure) + QLatin1Char('\n')
        + describeException(failure));
    m_laneBypassAddresses.clear();
    co_return fallback();
}

void LaneController::commitLaneSwitch(const std::optional<QString>& sessionId, const ServerNode& dial, const ServerNode& target,
    const std::optional<QString>& poolId, bool swapped, bool decisionHasPlan, const std::optional<LaneSplitPlan>& plan,
    const QString& config)
{
    const std::optional<ServerNode> previous = core().currentNode();
    const bool changed
        = !previous || previous->outboundIdentity() != target.outboundIdentity() || core().connectionSessionId() != sessionId;
    // In TUN mode the session's node is the one it dials: the address its bypass carries.
    core().adoptLaneSwitch(tunMode() ? dial : target, dial, sessionId, config);
    if (!plan) {
        m_split.clear();
        m_dedicatedLaneNode.reset();
        stopMonitor();
    } else {
        m_split.update(dial, target, poolId, decisionHasPlan, plan);
        m_dedicatedLaneNode = dial;
        if (!m_split.isActive())
            stopMonitor();
        else if (swapped)
            startLaneMonitor(true);
        else if (!monitorRunning())
            startLaneMonitor(false);
    }
    if (changed && m_failbackPlan) {
        if (decisionHasPlan && plan && poolId && m_failbackPlan->poolId == *poolId && m_split.isActive()) {
            for (auto it = m_failbackPlan->lanes.begin(); it != m_failbackPlan->lanes.end();) {
                const EntryLaneKind lane = it->first;
                const ServerNode variant = nodeAtEntry(target, it->second);
                const Json wanted
                    = lane == EntryLaneKind::dedicated ? laneOutbound(lane, variant, plan->node) : laneOutbound(lane, dial, variant);
                if (sameOutboundIgnoringExtras(wanted, laneOutbound(lane, dial, plan->node))) {
                    failbackLane(target, lane);
                    m_swapRejections.remove(int(lane));
                    it = m_failbackPlan->lanes.erase(it);
                } else {
                    ++it;
                }
            }
            if (m_failbackPlan->lanes.empty())
                m_failbackPlan.reset();
        } else {
            for (const auto& [lane, member] : m_failbackPlan->lanes)
                failbackLane(target, lane);
            m_failbackPlan.reset();
            m_swapRejections.clear();
        }
    }
    core().resetLivenessProbe();
    m_laneBypassAddresses.clear();
    core().clearLaneSwapBypassPending();
}
