// The failback tick after each successful liveness probe: a plain pool's node reconnects to
// its preferred member; a split pool moves each lane back to its preferred member in place.

#include "app/egress/entry_node_mapping.h"
#include "app/egress/in_place_swap.h"
#include "app/egress/lane_swap_request.h"
#include "app/egress/lanes/lane_controller.h"
#include "app/log/secure_logger.h"
#include "app/nodes/core_outbounds.h"
#include "app/runtime/exception_type_name.h"
#include "app/runtime/spawn.h"

namespace {

constexpr int kRejectionsToGiveUp = 2;
// The dedicated lane moves first. (A named array: a braced list in a range-for that spans a
// co_await trips the compiler.)
constexpr EntryLaneKind kLaneOrder[] = { EntryLaneKind::dedicated, EntryLaneKind::public_ };

// The tag the lane's outbound is installed under.
QString laneTags(EntryLaneKind lane)
{
    return lane == EntryLaneKind::dedicated ? QStringLiteral("proxy") : QStringLiteral("p2");
}

Json failbackDetails(const QString& tags, qint64 rc, qint64 terminated)
{
    Json details = Json::object();
    details["tags"] = toJson(tags);
    details["rc"] = rc;
    details["terminated"] = terminated;
    details["terminate_displaced"] = false;
    return details;
}

} // namespace

Future<void> LaneController::entryPoolFailbackTick(ServerNode node)
{
    // The probe's answer and the swaps of one tick must not interleave with another tick's:
    // a tick asked for while one runs is left out, the next successful probe asks again.
    if (m_failbackQueued) {
        appLog(QStringLiteral("[KilnCore] entry pool failback tick skipped: the previous tick is still running"));
        return m_failbackChain;
    }
    m_failbackQueued = true;
    Completer<void> done;
    toFuture(failbackTickTask(std::move(node))).onReady([this, done]() mutable {
        m_failbackQueued = false;
        done.complete();
    });
    m_failbackChain = done.future();
    return m_failbackChain;
}

bool LaneController::laneFailbackStillValid(
    const std::optional<QString>& sessionId, const std::string& identity, int monitorGeneration) const
{
    const std::optional<ServerNode> current = core().currentNode();
    return monitorGeneration == m_monitorGeneration && core().connected() && !m_laneSwapUnsupported && m_split.isActive() && current
        && current->outboundIdentity() == identity && core().connectionSessionId() == sessionId;
}

QCoro::Task<void> LaneController::failbackTickTask(ServerNode node)
{
    if (m_laneStateUnknown) {
        recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
        co_return;
    }
    if (m_laneSwapUnsupported)
        co_return;
    const std::optional<QString> poolId = m_split.poolId();
    if (m_failbackPlan && (!m_split.isActive() || m_failbackPlan->poolId != poolId)) {
        for (const auto& [lane, member] : m_failbackPlan->lanes)
            failbackLane(node, lane);
        m_failbackPlan.reset();
        m_swapRejections.clear();
    }
    const int monitorGeneration = m_monitorGeneration;
    const std::optional<ServerNode> current = core().currentNode();
    const std::optional<std::string> identity = current ? std::optional<std::string>(current->outboundIdentity()) : std::nullopt;
    const std::optional<QString> sessionId = core().connectionSessionId();
    std::set<EntryLaneKind> planned;
    if (m_failbackPlan)
        for (const auto& [lane, member] : m_failbackPlan->lanes)
            planned.insert(lane);
    EntryFailbackResult result = EntryStays {};
    try {
        Future<EntryFailbackResult> probing = pool().probeFailback(node, m_failbackExcluded, planned);
        result = co_await probing;
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] entry pool probe failed: ") + exceptionTypeName(std::current_exception()));
        result = EntryStays {};
    }
    const bool splitHere = poolId && m_split.isActive() && m_split.poolId() == poolId;
    if (const LaneFailbackTarget* target = std::get_if<LaneFailbackTarget>(&result)) {
        if (splitHere && identity && laneFailbackStillValid(sessionId, *identity, monitorGeneration)) {
            const EntryPoolSplitState split = pool().planPoolSplit(node);
            m_health.dropStaleLatch(
                EntryLaneKind::dedicated, split.dedicated ? std::optional<QString>(split.dedicated->key()) : std::nullopt);
            m_health.dropStaleLatch(
                EntryLaneKind::public_, split.publicMember ? std::optional<QString>(split.publicMember->key()) : std::nullopt);
        }
        if (splitHere) {
            if (!m_failbackPlan)
                m_failbackPlan = LaneFailbackPlan { *poolId, {} };
            for (const auto& [lane, member] : target->lanes)
                m_failbackPlan->lanes.emplace(lane, member);
        } else {
            for (const auto& [lane, member] : target->lanes)
                failbackLane(node, lane);
        }
    }
    if (!m_failbackPlan) {
        const EntryCandidate* member = std::get_if<EntryCandidate>(&result);
        if (!member || m_split.isActive())
            co_return;
        if (!core().connectionLockHeld() && !core().recoveryInProgress() && core().connected()) {
            appLog(QStringLiteral("[KilnCore] entry pool failed back to ") + member->addr + QStringLiteral(" — reconnecting"));
            try {
                Future<bool> reconnecting = core().reconnect(node, core().routeMode());
                co_await reconnecting;
            } catch (...) {
                appLog(QStringLiteral("[KilnCore] entry pool failback reconnect failed: ") + exceptionTypeName(std::current_exception()));
            }
        } else {
            appLog(QStringLiteral("[KilnCore] entry pool failback deferred (connection busy); the next connect will dial ") + member->addr);
        }
        co_return;
    }
    if (!identity || !laneFailbackStillValid(sessionId, *identity, monitorGeneration))
        co_return;
    const LaneFailbackPlan snapshot = *m_failbackPlan;
    const std::set<EntryLaneKind> done = co_await runLaneFailback(node, snapshot, sessionId, *identity, monitorGeneration);
    if (!m_failbackPlan || m_failbackPlan->poolId != snapshot.poolId)
        co_return;
    for (EntryLaneKind lane : done) {
        m_failbackPlan->lanes.erase(lane);
        m_swapRejections.remove(int(lane));
    }
    if (m_failbackPlan->lanes.empty())
        m_failbackPlan.reset();
}

QCoro::Task<std::set<EntryLaneKind>> LaneController::runLaneFailback(
    ServerNode node, LaneFailbackPlan target, std::optional<QString> sessionId, std::string identity, int monitorGeneration)
{
    std::set<EntryLaneKind> done;
    if (m_laneStateUnknown || m_laneSwapUnsupported || !m_split.isActive()
        || !laneFailbackStillValid(sessionId, identity, monitorGeneration) || !core().connected()) {
        recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
        co_return done;
    }
    QList<EntryLaneKind> queued;
    for (const auto& [lane, member] : target.lanes) {
        const std::optional<ServerNode> current = lane == EntryLaneKind::dedicated ? m_dedicatedLaneNode : m_split.publicNode();
        const ServerNode wanted = nodeAtEntry(node, member);
        const bool needsMove = m_tickBusy || !current
            || !sameOutboundIgnoringExtras(laneOutboundOf(buildCoreOutbounds(*current), EntryLaneKind::dedicated),
                laneOutboundOf(buildCoreOutbounds(wanted), EntryLaneKind::dedicated));
        if (!needsMove) {
            done.insert(lane);
        } else if (m_health.isSuppressed(lane)) {
            done.insert(lane);
            failbackLane(node, lane);
            recordLaneDiagnostic(QStringLiteral("lane_monitor_suppressed"));
        } else if (m_health.canSwapNow(lane, nowMs())) {
            queued.append(lane);
        }
    }
    if (queued.isEmpty())
        co_return done;
    if (core().connectionLockHeld() || core().recoveryInProgress()) {
        recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
        co_return done;
    }
    const int connectGeneration = core().connectGeneration();
    co_await core().acquireConnectionLock();
    std::exception_ptr failure;
    try {
        if (!laneFailbackStillValid(sessionId, identity, monitorGeneration)) {
            recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
            core().releaseConnectionLock();
            co_return done;
        }
        for (const EntryLaneKind lane : kLaneOrder) {
            if (!queued.contains(lane) || !m_split.plan() || !core().connected())
                continue;
            const EntryCandidate member = target.lanes.at(lane);
            const ServerNode dedicatedNow = m_dedicatedLaneNode.value_or(node);
            const ServerNode publicNow = m_split.plan()->node;
            const ServerNode wanted = nodeAtEntry(node, member);
            const ServerNode newDedicated = lane == EntryLaneKind::dedicated ? wanted : dedicatedNow;
            const ServerNode newPublic = lane == EntryLaneKind::public_ ? wanted : publicNow;
            const Json outbound = laneOutbound(lane, newDedicated, newPublic);
            if (sameOutboundIgnoringExtras(outbound, laneOutbound(lane, dedicatedNow, publicNow))) {
                done.insert(lane);
                continue;
            }
            const ServerNode& newLaneNode = lane == EntryLaneKind::dedicated ? newDedicated : newPublic;
            if (tunMode()) {
                // The member's server must be kept out of the tunnel before the lane may dial it.
                if (!lanePlanningBypassFilter(newLaneNode, QStringLiteral("lane failback eligibility"))) {
                    m_failbackExcluded.insert(member.key());
                    pool().markLaneEntryFailed(node, newLaneNode, lane);
                    core().markLaneSwapBypassPending(newLaneNode, QStringLiteral("unsupported_literal"));
                    failbackLane(node, lane);
                    done.insert(lane);
                    continue;
                }
                QCoro::Task<bool> preparing = prepareLaneBypass({ newLaneNode });
                const bool prepared = co_await std::move(preparing);
                if (!prepared) {
                    core().markLaneSwapBypassPending(newLaneNode, QStringLiteral("prepare_failed"));
                    failbackLane(node, lane);
                    done.insert(lane);
                    continue;
                }
            }
            const QString tags = laneTags(lane);
            const QString request = buildLaneSwapRequest(Json::array({ outbound }), false, std::nullopt);
            const OutboundSwapResult result = co_await core().swapOutbounds(request);
            const qint64 now = nowMs();
            if (result.kind() == OutboundSwapResult::Kind::applied) {
                m_health.clearLatches();
                m_health.recordSwap(lane, now, false, LaneSwapKind::failback);
                m_health.markSwapped(lane, now);
                done.insert(lane);
                m_split.setLaneNodes(newDedicated, newPublic);
                m_dedicatedLaneNode = newDedicated;
                if (lane == EntryLaneKind::dedicated)
                    core().resetLivenessProbe();
                recordLaneDiagnostic(QStringLiteral("lane_failback"), failbackDetails(tags, result.count(), result.count()));
                m_laneBypassAddresses.removeAll(newLaneNode.server().trimmed());
                continue;
            }
            if (result.kind() == OutboundSwapResult::Kind::failed) {
                m_health.recordSwap(lane, now, false, LaneSwapKind::disruptive);
                m_laneStateUnknown = true;
                recordLaneDiagnostic(QStringLiteral("lane_swap_state_unknown"), failbackDetails(tags, result.code(), 0));
                stopMonitor();
                if (core().connected() && core().currentNode())
                    spawn(scheduleLaneReconnect(*core().currentNode(), connectGeneration), QStringLiteral("lane reconnect"));
                break;
            }
            if (result.kind() == OutboundSwapResult::Kind::unsupported) {
                m_laneSwapUnsupported = true;
                recordLaneDiagnostic(QStringLiteral("lane_monitor_unavailable"));
                stopMonitor();
                break;
            }
            Json details = failbackDetails(tags, -1, 0);
            details["core_code"] = toJson(result.errorCode());
            recordLaneDiagnostic(QStringLiteral("lane_swap_rejected"), details);
            if (result.errorCode() == QLatin1String("busy") || result.errorCode() == QLatin1String("host_busy")) {
                recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
                continue;
            }
            std::pair<QString, int>& rejections = m_swapRejections[int(lane)];
            rejections.second = rejections.first == member.key() ? rejections.second + 1 : 1;
            rejections.first = member.key();
            if (rejections.second >= kRejectionsToGiveUp) {
                done.insert(lane);
                pool().markLaneEntryFailed(node, wanted, lane);
                failbackLane(node, lane);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        appLog(QStringLiteral("[KilnCore] lane failback preparation failed: ") + exceptionTypeName(failure) + QLatin1Char('\n')
            + describeException(failure));
    core().releaseConnectionLock();
    co_return done;
}
