#include "app/egress/lanes/lane_failback.h"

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

LaneFailback::LaneFailback(LaneController& lanes)
    : m_lanes(lanes)
{
}

Future<void> LaneFailback::entryPoolFailbackTick(ServerNode node)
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

bool LaneFailback::laneFailbackStillValid(const std::optional<QString>& sessionId, const std::string& identity, int monitorGeneration) const
{
    const std::optional<ServerNode> current = m_lanes.core().currentNode();
    return monitorGeneration == m_lanes.monitor().generation() && m_lanes.core().connected() && !m_lanes.laneSwapUnsupported()
        && m_lanes.splitState().isActive() && current && current->outboundIdentity() == identity
        && m_lanes.core().connectionSessionId() == sessionId;
}

QCoro::Task<void> LaneFailback::failbackTickTask(ServerNode node)
{
    if (m_lanes.laneStateUnknown()) {
        m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
        co_return;
    }
    if (m_lanes.laneSwapUnsupported())
        co_return;
    const std::optional<QString> poolId = m_lanes.splitState().poolId();
    if (m_failbackPlan && (!m_lanes.splitState().isActive() || m_failbackPlan->poolId != poolId)) {
        for (const auto& [lane, member] : m_failbackPlan->lanes)
            m_lanes.failbackLane(node, lane);
        m_failbackPlan.reset();
        m_swapRejections.clear();
    }
    const int monitorGeneration = m_lanes.monitor().generation();
    const std::optional<ServerNode> current = m_lanes.core().currentNode();
    const std::optional<std::string> identity = current ? std::optional<std::string>(current->outboundIdentity()) : std::nullopt;
    const std::optional<QString> sessionId = m_lanes.core().connectionSessionId();
    std::set<EntryLaneKind> planned;
    if (m_failbackPlan)
        for (const auto& [lane, member] : m_failbackPlan->lanes)
            planned.insert(lane);
    EntryFailbackResult result = EntryStays {};
    try {
        Future<EntryFailbackResult> probing = m_lanes.pool().probeFailback(node, m_failbackExcluded, planned);
        result = co_await probing;
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] entry pool probe failed: ") + exceptionTypeName(std::current_exception()));
        result = EntryStays {};
    }
    const bool splitHere = poolId && m_lanes.splitState().isActive() && m_lanes.splitState().poolId() == poolId;
    if (const LaneFailbackTarget* target = std::get_if<LaneFailbackTarget>(&result)) {
        if (splitHere && identity && laneFailbackStillValid(sessionId, *identity, monitorGeneration)) {
            const EntryPoolSplitState split = m_lanes.pool().planPoolSplit(node);
            m_lanes.health().dropStaleLatch(
                EntryLaneKind::dedicated, split.dedicated ? std::optional<QString>(split.dedicated->key()) : std::nullopt);
            m_lanes.health().dropStaleLatch(
                EntryLaneKind::public_, split.publicMember ? std::optional<QString>(split.publicMember->key()) : std::nullopt);
        }
        if (splitHere) {
            if (!m_failbackPlan)
                m_failbackPlan = LaneFailbackPlan { *poolId, {} };
            for (const auto& [lane, member] : target->lanes)
                m_failbackPlan->lanes.emplace(lane, member);
        } else {
            for (const auto& [lane, member] : target->lanes)
                m_lanes.failbackLane(node, lane);
        }
    }
    if (!m_failbackPlan) {
        const EntryCandidate* member = std::get_if<EntryCandidate>(&result);
        if (!member || m_lanes.splitState().isActive())
            co_return;
        if (!m_lanes.core().connectionLockHeld() && !m_lanes.core().recoveryInProgress() && m_lanes.core().connected()) {
            appLog(QStringLiteral("[KilnCore] entry pool failed back to ") + member->addr + QStringLiteral(" — reconnecting"));
            try {
                Future<bool> reconnecting = m_lanes.core().reconnect(node, m_lanes.core().routeMode());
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

QCoro::Task<std::set<EntryLaneKind>> LaneFailback::runLaneFailback(
    ServerNode node, LaneFailbackPlan target, std::optional<QString> sessionId, std::string identity, int monitorGeneration)
{
    std::set<EntryLaneKind> done;
    if (m_lanes.laneStateUnknown() || m_lanes.laneSwapUnsupported() || !m_lanes.splitState().isActive()
        || !laneFailbackStillValid(sessionId, identity, monitorGeneration) || !m_lanes.core().connected()) {
        m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
        co_return done;
    }
    QList<EntryLaneKind> queued;
    for (const auto& [lane, member] : target.lanes) {
        const std::optional<ServerNode> current
            = lane == EntryLaneKind::dedicated ? m_lanes.dedicatedLaneNode() : m_lanes.splitState().publicNode();
        const ServerNode wanted = nodeAtEntry(node, member);
        const bool needsMove = m_lanes.monitor().tickBusy() || !current
            || !sameOutboundIgnoringExtras(laneOutboundOf(buildCoreOutbounds(*current), EntryLaneKind::dedicated),
                laneOutboundOf(buildCoreOutbounds(wanted), EntryLaneKind::dedicated));
        if (!needsMove) {
            done.insert(lane);
        } else if (m_lanes.health().isSuppressed(lane)) {
            done.insert(lane);
            m_lanes.failbackLane(node, lane);
            m_lanes.recordLaneDiagnostic(QStringLiteral("lane_monitor_suppressed"));
        } else if (m_lanes.health().canSwapNow(lane, m_lanes.nowMs())) {
            queued.append(lane);
        }
    }
    if (queued.isEmpty())
        co_return done;
    if (m_lanes.core().connectionLockHeld() || m_lanes.core().recoveryInProgress()) {
        m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
        co_return done;
    }
    const int connectGeneration = m_lanes.core().connectGeneration();
    co_await m_lanes.core().acquireConnectionLock();
    std::exception_ptr failure;
    try {
        if (!laneFailbackStillValid(sessionId, identity, monitorGeneration)) {
            m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
            m_lanes.core().releaseConnectionLock();
            co_return done;
        }
        for (const EntryLaneKind lane : kLaneOrder) {
            if (!queued.contains(lane) || !m_lanes.splitState().plan() || !m_lanes.core().connected())
                continue;
            const EntryCandidate member = target.lanes.at(lane);
            const ServerNode dedicatedNow = m_lanes.dedicatedLaneNode().value_or(node);
            const ServerNode publicNow = m_lanes.splitState().plan()->node;
            const ServerNode wanted = nodeAtEntry(node, member);
            const ServerNode newDedicated = lane == EntryLaneKind::dedicated ? wanted : dedicatedNow;
            const ServerNode newPublic = lane == EntryLaneKind::public_ ? wanted : publicNow;
            const Json outbound = m_lanes.laneOutbound(lane, newDedicated, newPublic);
            if (sameOutboundIgnoringExtras(outbound, m_lanes.laneOutbound(lane, dedicatedNow, publicNow))) {
                done.insert(lane);
                continue;
            }
            const ServerNode& newLaneNode = lane == EntryLaneKind::dedicated ? newDedicated : newPublic;
            if (m_lanes.tunMode()) {
                // The member's server must be kept out of the tunnel before the lane may dial it.
                if (!lanePlanningBypassFilter(newLaneNode, QStringLiteral("lane failback eligibility"))) {
                    exclude(member.key());
                    m_lanes.pool().markLaneEntryFailed(node, newLaneNode, lane);
                    m_lanes.core().markLaneSwapBypassPending(newLaneNode, QStringLiteral("unsupported_literal"));
                    m_lanes.failbackLane(node, lane);
                    done.insert(lane);
                    continue;
                }
                QCoro::Task<bool> preparing = m_lanes.prepareLaneBypass({ newLaneNode });
                const bool prepared = co_await std::move(preparing);
                if (!prepared) {
                    m_lanes.core().markLaneSwapBypassPending(newLaneNode, QStringLiteral("prepare_failed"));
                    m_lanes.failbackLane(node, lane);
                    done.insert(lane);
                    continue;
                }
            }
            const QString tags = laneTags(lane);
            const QString request = buildLaneSwapRequest(Json::array({ outbound }), false, std::nullopt);
            const OutboundSwapResult result = co_await m_lanes.core().swapOutbounds(request);
            const qint64 now = m_lanes.nowMs();
            if (result.kind() == OutboundSwapResult::Kind::applied) {
                m_lanes.health().clearLatches();
                m_lanes.health().recordSwap(lane, now, false, LaneSwapKind::failback);
                m_lanes.health().markSwapped(lane, now);
                done.insert(lane);
                m_lanes.adoptSwappedLanes(newDedicated, newPublic, newLaneNode);
                if (lane == EntryLaneKind::dedicated)
                    m_lanes.core().resetLivenessProbe();
                m_lanes.recordLaneDiagnostic(QStringLiteral("lane_failback"), failbackDetails(tags, result.count(), result.count()));
                continue;
            }
            if (result.kind() == OutboundSwapResult::Kind::failed) {
                m_lanes.health().recordSwap(lane, now, false, LaneSwapKind::disruptive);
                m_lanes.markLaneStateUnknown();
                m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_state_unknown"), failbackDetails(tags, result.code(), 0));
                m_lanes.monitor().stopMonitor();
                if (m_lanes.core().connected() && m_lanes.core().currentNode())
                    spawn(m_lanes.monitor().scheduleLaneReconnect(*m_lanes.core().currentNode(), connectGeneration),
                        QStringLiteral("lane reconnect"));
                break;
            }
            if (result.kind() == OutboundSwapResult::Kind::unsupported) {
                m_lanes.markLaneSwapUnsupported();
                m_lanes.recordLaneDiagnostic(QStringLiteral("lane_monitor_unavailable"));
                m_lanes.monitor().stopMonitor();
                break;
            }
            Json details = failbackDetails(tags, -1, 0);
            details["core_code"] = toJson(result.errorCode());
            m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_rejected"), details);
            if (result.errorCode() == QLatin1String("busy") || result.errorCode() == QLatin1String("host_busy")) {
                m_lanes.recordLaneDiagnostic(QStringLiteral("lane_swap_deferred_busy"));
                continue;
            }
            std::pair<QString, int>& rejections = m_swapRejections[int(lane)];
            rejections.second = rejections.first == member.key() ? rejections.second + 1 : 1;
            rejections.first = member.key();
            if (rejections.second >= kRejectionsToGiveUp) {
                done.insert(lane);
                m_lanes.pool().markLaneEntryFailed(node, wanted, lane);
                m_lanes.failbackLane(node, lane);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        appLog(QStringLiteral("[KilnCore] lane failback preparation failed: ") + exceptionTypeName(failure) + QLatin1Char('\n')
            + describeException(failure));
    m_lanes.core().releaseConnectionLock();
    co_return done;
}

void LaneFailback::releaseLanePin(const ServerNode& node, EntryLaneKind lane, const std::optional<EntryCandidate>& failedMember)
{
    if (!failedMember || !m_failbackPlan)
        return;
    const auto target = m_failbackPlan->lanes.find(lane);
    if (target == m_failbackPlan->lanes.end() || target->second.key() != failedMember->key())
        return;
    m_lanes.failbackLane(node, lane);
    m_failbackPlan->lanes.erase(target);
    m_swapRejections.remove(int(lane));
    if (m_failbackPlan->lanes.empty())
        m_failbackPlan.reset();
}

void LaneFailback::resetSession()
{
    m_failbackPlan.reset();
    m_swapRejections.clear();
    m_failbackExcluded.clear();
}

void LaneFailback::afterLaneSwitch(const ServerNode& target, const ServerNode& dial, const std::optional<QString>& poolId,
    bool decisionHasPlan, const std::optional<LaneSplitPlan>& plan)
{
    if (!m_failbackPlan)
        return;
    if (decisionHasPlan && plan && poolId && m_failbackPlan->poolId == *poolId && m_lanes.splitState().isActive()) {
        for (auto it = m_failbackPlan->lanes.begin(); it != m_failbackPlan->lanes.end();) {
            const EntryLaneKind lane = it->first;
            const ServerNode variant = nodeAtEntry(target, it->second);
            const Json wanted = lane == EntryLaneKind::dedicated ? m_lanes.laneOutbound(lane, variant, plan->node)
                                                                 : m_lanes.laneOutbound(lane, dial, variant);
            if (sameOutboundIgnoringExtras(wanted, m_lanes.laneOutbound(lane, dial, plan->node))) {
                m_lanes.failbackLane(target, lane);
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
            m_lanes.failbackLane(target, lane);
        m_failbackPlan.reset();
        m_swapRejections.clear();
    }
}
