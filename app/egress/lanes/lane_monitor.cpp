// The 5 s lane monitor: reads each lane's telemetry, lets the health tracker judge it and
// swaps a failing lane's outbound in the running core.

#include "app/egress/entry_node_mapping.h"
#include "app/egress/in_place_swap.h"
#include "app/egress/lane_swap_request.h"
#include "app/egress/lanes/lane_controller.h"
#include "app/log/secure_logger.h"
#include "app/runtime/exception_type_name.h"
#include "app/runtime/spawn.h"

namespace {

constexpr Duration kMonitorPeriod { 5000 };
constexpr int kTelemetryFailuresToStop = 3;

QString tagsOf(EntryLaneKind lane)
{
    return lane == EntryLaneKind::dedicated ? QStringLiteral("proxy") : QStringLiteral("p2");
}

Json swapDetails(EntryLaneKind lane, qint64 rc, qint64 terminated)
{
    Json details = Json::object();
    details["tags"] = toJson(tagsOf(lane));
    details["rc"] = rc;
    details["terminated"] = terminated;
    details["terminate_displaced"] = true;
    return details;
}

} // namespace

void LaneController::stopMonitor()
{
    m_monitorGeneration += 1;
    m_monitorTimer.cancel();
    m_monitorTimer = TimerHandle();
    m_tickBusy = false;
    m_telemetryFailures = 0;
}

void LaneController::startLaneMonitor(bool restart)
{
    if (m_laneStateUnknown)
        return;
    stopMonitor();
    if (!core().connected() || !core().coreLoaded() || !m_split.plan() || !m_split.isActive())
        return;
    if (restart) {
        m_health.reset(nowMs(), true);
        m_failbackExcluded.clear();
    }
    m_monitorGeneration += 1;
    const int generation = m_monitorGeneration;
    m_monitorTimer = clock().periodic(kMonitorPeriod, [this, generation] {
        if (generation == m_monitorGeneration && !m_tickBusy)
            spawn(laneHealthTick(generation), QStringLiteral("lane health tick"));
    });
}

void LaneController::countTelemetryFailure(const QString& reason)
{
    m_telemetryFailures += 1;
    if (m_telemetryFailures < kTelemetryFailuresToStop)
        return;
    Json details = Json::object();
    details["reason"] = toJson(reason);
    recordLaneDiagnostic(QStringLiteral("lane_monitor_unavailable"), details);
    stopMonitor();
}

QCoro::Task<void> LaneController::laneHealthTick(int generation)
{
    if (m_laneSwapUnsupported || m_laneStateUnknown || m_tickBusy || generation != m_monitorGeneration || !core().connected()
        || !core().coreLoaded())
        co_return;
    if (!m_split.plan() || !m_split.isActive() || core().recoveryInProgress())
        co_return;
    if (core().connectionLockHeld()) {
        recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
        co_return;
    }
    m_tickBusy = true;
    const int connectGeneration = core().connectGeneration();
    bool lockHeld = false;
    std::exception_ptr failure;
    try {
        const std::optional<QString> flows = core().recentFlows(200);
        const std::optional<Json> dedicatedReport = core().egressTraffic(QStringLiteral("proxy"));
        const std::optional<Json> publicReport = core().egressTraffic(QStringLiteral("p2"));
        std::optional<LaneHealthVerdict> verdict;
        if (!flows || !dedicatedReport || !publicReport) {
            countTelemetryFailure(QStringLiteral("telemetry_unavailable"));
        } else {
            verdict = m_health.evaluate(compactJsonText(*dedicatedReport), nowMs(), compactJsonText(*publicReport), *flows);
            if (!verdict)
                countTelemetryFailure(QStringLiteral("telemetry_invalid"));
            else
                m_telemetryFailures = 0;
        }
        const std::optional<ServerNode> current = core().currentNode();
        if (verdict && current && m_split.plan()) {
            if (verdict->publicLaneProgressed)
                pool().noteEngagedPublicLane(*current, m_split.plan()->node);
            QList<LaneHealthAction> actions;
            for (const LaneHealthAction& action : verdict->actions) {
                const EntryPoolSplitState planned = pool().planPoolSplit(*current);
                const std::optional<EntryCandidate>& member
                    = action.lane == EntryLaneKind::dedicated ? planned.dedicated : planned.publicMember;
                ServerNode target = *current;
                if (member)
                    target = nodeAtEntry(*current, *member);
                else if (action.lane == EntryLaneKind::dedicated)
                    target = m_split.plan()->node;
                else if (m_dedicatedLaneNode)
                    target = *m_dedicatedLaneNode;
                const std::optional<QString> entryKey = member ? std::optional<QString>(member->key()) : std::nullopt;
                if (!m_health.isLatched(action.lane, entryKey, laneNodeKey(target)))
                    actions.append(action);
            }
            if (!actions.isEmpty()) {
                co_await core().acquireConnectionLock();
                lockHeld = true;
                for (const LaneHealthAction& action : std::as_const(actions)) {
                    if (generation != m_monitorGeneration || !core().connected() || !m_split.plan() || !m_split.isActive())
                        break;
                    const LaneHealthActionResult result = co_await handleLaneActionTask(*current, action, connectGeneration);
                    if (result == LaneHealthActionResult::reconnectScheduled)
                        break;
                }
                lockHeld = false;
                core().releaseConnectionLock();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        appLog(QStringLiteral("[KilnCore] lane health tick unavailable: ") + exceptionTypeName(failure) + QLatin1Char('\n')
            + describeException(failure));
        recordLaneDiagnostic(QStringLiteral("lane_monitor_unavailable"));
        stopMonitor();
        if (lockHeld)
            core().releaseConnectionLock();
    }
    if (generation == m_monitorGeneration)
        m_tickBusy = false;
}

Future<LaneHealthActionResult> LaneController::handleLaneAction(ServerNode node, LaneHealthAction action, int connectGeneration)
{
    return toFuture(handleLaneActionTask(std::move(node), std::move(action), connectGeneration));
}

QCoro::Task<LaneHealthActionResult> LaneController::handleLaneActionTask(ServerNode node, LaneHealthAction action, int connectGeneration)
{
    const EntryLaneKind lane = action.lane;
    if (!m_split.plan() || !m_split.isActive() || m_laneSwapUnsupported)
        co_return LaneHealthActionResult::noop;
    const ServerNode dedicatedNode = m_dedicatedLaneNode.value_or(node);
    const ServerNode publicNode = m_split.plan()->node;
    const ServerNode laneNode = lane == EntryLaneKind::dedicated ? dedicatedNode : publicNode;
    if (m_health.isSuppressed(lane)) {
        recordLaneDiagnostic(QStringLiteral("lane_monitor_suppressed"));
        co_return LaneHealthActionResult::noop;
    }
    const bool exhausted = pool().isLaneExhausted(node, laneNode, lane);
    const bool canSwap = m_health.canSwapNow(lane, nowMs());
    if (!exhausted && !canSwap)
        co_return LaneHealthActionResult::noop;
    const bool intervalExempt = exhausted && !canSwap;
    pool().markLaneEntryFailed(node, laneNode, lane);
    recordLaneDiagnostic(action.code);

    const EntryPoolSplitState planned = pool().planPoolSplit(node);
    const std::optional<EntryCandidate>& member = lane == EntryLaneKind::dedicated ? planned.dedicated : planned.publicMember;
    ServerNode newDedicated = dedicatedNode;
    ServerNode newPublic = publicNode;
    const bool collapsed = !member;
    if (lane == EntryLaneKind::dedicated)
        newDedicated = member ? nodeAtEntry(node, *member) : publicNode;
    else
        newPublic = member ? nodeAtEntry(node, *member) : dedicatedNode;
    const ServerNode& newLaneNode = lane == EntryLaneKind::dedicated ? newDedicated : newPublic;

    // A server the tunnel cannot leave out (a host name) would carry the lane through the very
    // tunnel it feeds: that member is never swapped in.
    if (tunMode() && !lanePlanningBypassFilter(newLaneNode, QStringLiteral("lane decision eligibility"))) {
        if (member)
            m_failbackExcluded.insert(member->key());
        const std::optional<EntryCandidate> marked = pool().markLaneEntryFailed(node, newLaneNode, lane);
        releaseLanePin(node, lane, marked);
        core().markLaneSwapBypassPending(newLaneNode, QStringLiteral("unsupported_literal"));
        co_return LaneHealthActionResult::noop;
    }

    const Json wanted = laneOutbound(lane, newDedicated, newPublic);
    if (sameOutboundIgnoringExtras(wanted, laneOutbound(lane, dedicatedNode, publicNode))) {
        recordLaneDiagnostic(QStringLiteral("lane_swap_noop_skipped"));
        co_return LaneHealthActionResult::noop;
    }
    if (tunMode()) {
        QCoro::Task<bool> preparing = prepareLaneBypass({ newLaneNode });
        const bool prepared = co_await std::move(preparing);
        if (!prepared) {
            core().markLaneSwapBypassPending(newLaneNode, QStringLiteral("prepare_failed"));
            co_return LaneHealthActionResult::noop;
        }
    }
    const QString request = buildLaneSwapRequest(Json::array({ wanted }), true, std::nullopt);
    const int monitorGeneration = m_monitorGeneration;
    const OutboundSwapResult result = co_await core().swapOutbounds(request);
    // An answer for a session that has ended since (a disconnect stops the monitor) changes
    // nothing of the new one.
    if (monitorGeneration != m_monitorGeneration || core().connectGeneration() != connectGeneration || !core().connected()) {
        appLog(QStringLiteral("[KilnCore] lane swap answer ignored: the session it was made for has ended (") + result.caseName()
            + QLatin1Char(')'));
        co_return LaneHealthActionResult::noop;
    }
    const qint64 now = nowMs();
    if (result.kind() == OutboundSwapResult::Kind::applied)
        m_health.clearLatches();
    if (result.kind() == OutboundSwapResult::Kind::applied || result.kind() == OutboundSwapResult::Kind::failed) {
        m_health.recordSwap(lane, now, exhausted, LaneSwapKind::disruptive);
        if (m_health.isSuppressed(lane))
            recordLaneDiagnostic(QStringLiteral("lane_monitor_suppressed"));
    }
    switch (result.kind()) {
    case OutboundSwapResult::Kind::unsupported:
        m_laneSwapUnsupported = true;
        recordLaneDiagnostic(QStringLiteral("lane_monitor_unavailable"));
        stopMonitor();
        co_return LaneHealthActionResult::noop;
    case OutboundSwapResult::Kind::failed: {
        m_laneStateUnknown = true;
        recordLaneDiagnostic(QStringLiteral("lane_swap_state_unknown"), swapDetails(lane, result.code(), 0));
        stopMonitor();
        const std::optional<ServerNode> current = core().currentNode();
        if (!core().recoveryInProgress() && core().connected() && current)
            spawn(scheduleLaneReconnect(*current, connectGeneration), QStringLiteral("lane reconnect"));
        else
            recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
        co_return LaneHealthActionResult::reconnectScheduled;
    }
    case OutboundSwapResult::Kind::error: {
        Json details = swapDetails(lane, -1, 0);
        details["core_code"] = toJson(result.errorCode());
        if (result.errorCode() == QLatin1String("busy") || result.errorCode() == QLatin1String("host_busy")) {
            recordLaneDiagnostic(QStringLiteral("lane_swap_rejected"), details);
            co_return LaneHealthActionResult::noop;
        }
        const std::optional<EntryCandidate> marked = pool().markLaneEntryFailed(node, newLaneNode, lane);
        releaseLanePin(node, lane, marked);
        if (!marked) {
            const EntryPoolSplitState replanned = pool().planPoolSplit(node);
            const std::optional<EntryCandidate>& laneMember
                = lane == EntryLaneKind::dedicated ? replanned.dedicated : replanned.publicMember;
            if (!m_health.latchCollapse(
                    lane, laneMember ? std::optional<QString>(laneMember->key()) : std::nullopt, laneNodeKey(newLaneNode)))
                co_return LaneHealthActionResult::noop;
            details["reason"] = "collapse_latched";
        }
        recordLaneDiagnostic(QStringLiteral("lane_swap_rejected"), details);
        co_return LaneHealthActionResult::noop;
    }
    case OutboundSwapResult::Kind::applied:
        break;
    }
    const qint64 count = result.count();
    m_health.markSwapped(lane, now);
    m_split.setLaneNodes(newDedicated, newPublic);
    m_dedicatedLaneNode = newDedicated;
    core().resetLivenessProbe();
    Json details = swapDetails(lane, count, count);
    if (collapsed && intervalExempt)
        details["interval_exempt"] = true;
    recordLaneDiagnostic(collapsed ? QStringLiteral("lane_collapsed_") + laneName(lane) : action.code, details);
    recordLaneDiagnostic(QStringLiteral("lane_swap_ok"), swapDetails(lane, count, count));
    // The swapped lane's server is a node address of the session now; the bypass keeps it.
    m_laneBypassAddresses.removeAll(newLaneNode.server().trimmed());
    co_return LaneHealthActionResult::swapped;
}

QCoro::Task<void> LaneController::scheduleLaneReconnect(ServerNode node, int connectGeneration)
{
    while (core().connectionLockHeld())
        co_await core().connectionLockReleased();
    if (core().connectGeneration() != connectGeneration) {
        recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
        co_return;
    }
    if (!m_laneStateUnknown || core().recoveryInProgress() || !core().connected())
        co_return;
    const ServerNode target = core().lastRequestedNode().value_or(core().currentNode().value_or(node));
    spawn(core().reconnect(target, core().routeMode()), QStringLiteral("lane reconnect"));
}
