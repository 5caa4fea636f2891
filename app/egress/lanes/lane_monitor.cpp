#include "app/egress/lanes/lane_monitor.h"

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

LaneMonitor::LaneMonitor(LaneController& lanes)
    : m_lanes(lanes)
{
}

void LaneMonitor::stopMonitor()
{
    m_monitorGeneration += 1;
    m_monitorTimer.cancel();
    m_monitorTimer = TimerHandle();
    m_tickBusy = false;
    m_telemetryFailures = 0;
}

void LaneMonitor::startLaneMonitor(bool restart)
{
    if (m_lanes.laneStateUnknown())
        return;
    stopMonitor();
    if (!m_lanes.core().connected() || !m_lanes.core().coreLoaded() || !m_lanes.splitState().plan() || !m_lanes.splitState().isActive())
        return;
    if (restart) {
        m_lanes.health().reset(m_lanes.nowMs(), true);
        m_lanes.failback().clearExcluded();
    }
    m_monitorGeneration += 1;
    const int generation = m_monitorGeneration;
    m_monitorTimer = m_lanes.clock().periodic(kMonitorPeriod, [this, generation] {
        if (generation == m_monitorGeneration && !m_tickBusy)
            spawn(laneHealthTick(generation), QStringLiteral("lane health tick"));
    });
}

void LaneMonitor::countTelemetryFailure(const QString& reason)
{
    m_telemetryFailures += 1;
    if (m_telemetryFailures < kTelemetryFailuresToStop)
        return;
    Json details = Json::object();
    details["reason"] = toJson(reason);
    m_lanes.recordLaneDiagnostic(QStringLiteral("lane_monitor_unavailable"), details);
    stopMonitor();
}

QCoro::Task<void> LaneMonitor::laneHealthTick(int generation)
{
    if (m_lanes.laneSwapUnsupported() || m_lanes.laneStateUnknown() || m_tickBusy || generation != m_monitorGeneration
        || !m_lanes.core().connected() || !m_lanes.core().coreLoaded())
        co_return;
    if (!m_lanes.splitState().plan() || !m_lanes.splitState().isActive() || m_lanes.core().recoveryInProgress())
        co_return;
    if (m_lanes.core().connectionLockHeld()) {
        m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
        co_return;
    }
    m_tickBusy = true;
    const int connectGeneration = m_lanes.core().connectGeneration();
    bool lockHeld = false;
    std::exception_ptr failure;
    try {
        const std::optional<QString> flows = m_lanes.core().recentFlows(200);
        const std::optional<Json> dedicatedReport = m_lanes.core().egressTraffic(QStringLiteral("proxy"));
        const std::optional<Json> publicReport = m_lanes.core().egressTraffic(QStringLiteral("p2"));
        std::optional<LaneHealthVerdict> verdict;
        if (!flows || !dedicatedReport || !publicReport) {
            countTelemetryFailure(QStringLiteral("telemetry_unavailable"));
        } else {
            verdict = m_lanes.health().evaluate(compactJsonText(*dedicatedReport), m_lanes.nowMs(), compactJsonText(*publicReport), *flows);
            if (!verdict)
                countTelemetryFailure(QStringLiteral("telemetry_invalid"));
            else
                m_telemetryFailures = 0;
        }
        const std::optional<ServerNode> current = m_lanes.core().currentNode();
        if (verdict && current && m_lanes.splitState().plan()) {
            if (verdict->publicLaneProgressed)
                m_lanes.pool().noteEngagedPublicLane(*current, m_lanes.splitState().plan()->node);
            QList<LaneHealthAction> actions;
            for (const LaneHealthAction& action : verdict->actions) {
                const EntryPoolSplitState planned = m_lanes.pool().planPoolSplit(*current);
                const std::optional<EntryCandidate>& member
                    = action.lane == EntryLaneKind::dedicated ? planned.dedicated : planned.publicMember;
                ServerNode target = *current;
                if (member)
                    target = nodeAtEntry(*current, *member);
                else if (action.lane == EntryLaneKind::dedicated)
                    target = m_lanes.splitState().plan()->node;
                else if (m_lanes.dedicatedLaneNode())
                    target = *m_lanes.dedicatedLaneNode();
                const std::optional<QString> entryKey = member ? std::optional<QString>(member->key()) : std::nullopt;
                if (!m_lanes.health().isLatched(action.lane, entryKey, laneNodeKey(target)))
                    actions.append(action);
            }
            if (!actions.isEmpty()) {
                co_await m_lanes.core().acquireConnectionLock();
                lockHeld = true;
                for (const LaneHealthAction& action : std::as_const(actions)) {
                    if (generation != m_monitorGeneration || !m_lanes.core().connected() || !m_lanes.splitState().plan()
                        || !m_lanes.splitState().isActive())
                        break;
                    const LaneHealthActionResult result = co_await handleLaneActionTask(*current, action, connectGeneration);
                    if (result == LaneHealthActionResult::reconnectScheduled)
                        break;
                }
                lockHeld = false;
                m_lanes.core().releaseConnectionLock();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        appLog(QStringLiteral("[KilnCore] lane health tick unavailable: ") + exceptionTypeName(failure) + QLatin1Char('\n')
            + describeException(failure));
        m_lanes.recordLaneDiagnostic(QStringLiteral("lane_monitor_unavailable"));
        stopMonitor();
        if (lockHeld)
            m_lanes.core().releaseConnectionLock();
    }
    if (generation == m_monitorGeneration)
        m_tickBusy = false;
}

Future<LaneHealthActionResult> LaneMonitor::handleLaneAction(ServerNode node, LaneHealthAction action, int connectGeneration)
{
    return toFuture(handleLaneActionTask(std::move(node), std::move(action), connectGeneration));
}

QCoro::Task<LaneHealthActionResult> LaneMonitor::handleLaneActionTask(ServerNode node, LaneHealthAction action, int connectGeneration)
{
    const EntryLaneKind lane = action.lane;
    if (!m_lanes.splitState().plan() || !m_lanes.splitState().isActive() || m_lanes.laneSwapUnsupported())
        co_return LaneHealthActionResult::noop;
    const ServerNode dedicatedNode = m_lanes.dedicatedLaneNode().value_or(node);
    const ServerNode publicNode = m_lanes.splitState().plan()->node;
    const ServerNode laneNode = lane == EntryLaneKind::dedicated ? dedicatedNode : publicNode;
    if (m_lanes.health().isSuppressed(lane)) {
        m_lanes.recordLaneDiagnostic(QStringLiteral("lane_monitor_suppressed"));
        co_return LaneHealthActionResult::noop;
    }
    const bool exhausted = m_lanes.pool().isLaneExhausted(node, laneNode, lane);
    const bool canSwap = m_lanes.health().canSwapNow(lane, m_lanes.nowMs());
    if (!exhausted && !canSwap)
        co_return LaneHealthActionResult::noop;
    const bool intervalExempt = exhausted && !canSwap;
    m_lanes.pool().markLaneEntryFailed(node, laneNode, lane);
    m_lanes.recordLaneDiagnostic(action.code);

    const EntryPoolSplitState planned = m_lanes.pool().planPoolSplit(node);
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
    if (m_lanes.tunMode() && !lanePlanningBypassFilter(newLaneNode, QStringLiteral("lane decision eligibility"))) {
        if (member)
            m_lanes.failback().exclude(member->key());
        const std::optional<EntryCandidate> marked = m_lanes.pool().markLaneEntryFailed(node, newLaneNode, lane);
        m_lanes.failback().releaseLanePin(node, lane, marked);
        m_lanes.core().markLaneSwapBypassPending(newLaneNode, QStringLiteral("unsupported_literal"));
        co_return LaneHealthActionResult::noop;
    }

    const Json wanted = m_lanes.laneOutbound(lane, newDedicated, newPublic);
    if (sameOutboundIgnoringExtras(wanted, m_lanes.laneOutbound(lane, dedicatedNode, publicNode))) {
        m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_noop_skipped"));
        co_return LaneHealthActionResult::noop;
    }
    if (m_lanes.tunMode()) {
        QCoro::Task<bool> preparing = m_lanes.prepareLaneBypass({ newLaneNode });
        const bool prepared = co_await std::move(preparing);
        if (!prepared) {
            m_lanes.core().markLaneSwapBypassPending(newLaneNode, QStringLiteral("prepare_failed"));
            co_return LaneHealthActionResult::noop;
        }
    }
    const QString request = buildLaneSwapRequest(Json::array({ wanted }), true, std::nullopt);
    const int monitorGeneration = m_monitorGeneration;
    const OutboundSwapResult result = co_await m_lanes.core().swapOutbounds(request);
    // An answer for a session that has ended since (a disconnect stops the monitor) changes
    // nothing of the new one.
    if (monitorGeneration != m_monitorGeneration || m_lanes.core().connectGeneration() != connectGeneration
        || !m_lanes.core().connected()) {
        appLog(QStringLiteral("[KilnCore] lane swap answer ignored: the session it was made for has ended (") + result.caseName()
            + QLatin1Char(')'));
        co_return LaneHealthActionResult::noop;
    }
    const qint64 now = m_lanes.nowMs();
    if (result.kind() == OutboundSwapResult::Kind::applied)
        m_lanes.health().clearLatches();
    if (result.kind() == OutboundSwapResult::Kind::applied || result.kind() == OutboundSwapResult::Kind::failed) {
        m_lanes.health().recordSwap(lane, now, exhausted, LaneSwapKind::disruptive);
        if (m_lanes.health().isSuppressed(lane))
            m_lanes.recordLaneDiagnostic(QStringLiteral("lane_monitor_suppressed"));
    }
    switch (result.kind()) {
    case OutboundSwapResult::Kind::unsupported:
        m_lanes.markLaneSwapUnsupported();
        m_lanes.recordLaneDiagnostic(QStringLiteral("lane_monitor_unavailable"));
        stopMonitor();
        co_return LaneHealthActionResult::noop;
    case OutboundSwapResult::Kind::failed: {
        m_lanes.markLaneStateUnknown();
        m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_state_unknown"), swapDetails(lane, result.code(), 0));
        stopMonitor();
        const std::optional<ServerNode> current = m_lanes.core().currentNode();
        if (!m_lanes.core().recoveryInProgress() && m_lanes.core().connected() && current)
            spawn(scheduleLaneReconnect(*current, connectGeneration), QStringLiteral("lane reconnect"));
        else
            m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
        co_return LaneHealthActionResult::reconnectScheduled;
    }
    case OutboundSwapResult::Kind::error: {
        Json details = swapDetails(lane, -1, 0);
        details["core_code"] = toJson(result.errorCode());
        if (result.errorCode() == QLatin1String("busy") || result.errorCode() == QLatin1String("host_busy")) {
            m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_rejected"), details);
            co_return LaneHealthActionResult::noop;
        }
        const std::optional<EntryCandidate> marked = m_lanes.pool().markLaneEntryFailed(node, newLaneNode, lane);
        m_lanes.failback().releaseLanePin(node, lane, marked);
        if (!marked) {
            const EntryPoolSplitState replanned = m_lanes.pool().planPoolSplit(node);
            const std::optional<EntryCandidate>& laneMember
                = lane == EntryLaneKind::dedicated ? replanned.dedicated : replanned.publicMember;
            if (!m_lanes.health().latchCollapse(
                    lane, laneMember ? std::optional<QString>(laneMember->key()) : std::nullopt, laneNodeKey(newLaneNode)))
                co_return LaneHealthActionResult::noop;
            details["reason"] = "collapse_latched";
        }
        m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_rejected"), details);
        co_return LaneHealthActionResult::noop;
    }
    case OutboundSwapResult::Kind::applied:
        break;
    }
    const qint64 count = result.count();
    m_lanes.health().markSwapped(lane, now);
    m_lanes.adoptSwappedLanes(newDedicated, newPublic, newLaneNode);
    m_lanes.core().resetLivenessProbe();
    Json details = swapDetails(lane, count, count);
    if (collapsed && intervalExempt)
        details["interval_exempt"] = true;
    m_lanes.recordLaneDiagnostic(collapsed ? QStringLiteral("lane_collapsed_") + laneName(lane) : action.code, details);
    m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_ok"), swapDetails(lane, count, count));
    co_return LaneHealthActionResult::swapped;
}

QCoro::Task<void> LaneMonitor::scheduleLaneReconnect(ServerNode node, int connectGeneration)
{
    while (m_lanes.core().connectionLockHeld())
        co_await m_lanes.core().connectionLockReleased();
    if (m_lanes.core().connectGeneration() != connectGeneration) {
        m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
        co_return;
    }
    if (!m_lanes.laneStateUnknown() || m_lanes.core().recoveryInProgress() || !m_lanes.core().connected())
        co_return;
    const ServerNode target = m_lanes.core().lastRequestedNode().value_or(m_lanes.core().currentNode().value_or(node));
    spawn(m_lanes.core().reconnect(target, m_lanes.core().routeMode()), QStringLiteral("lane reconnect"));
}
