#pragma once

// The failback tick after each successful liveness probe: a plain pool's node reconnects to
// its preferred member; a split pool moves each lane back to its preferred member in place.
// It owns the plan of lanes still to move back, the members no lane may fail back to in this
// session, and the count of the core's refusals of each lane's move.
//
// Threads: main thread. Part of the LaneController (lane_controller.h), which outlives it.

#include "app/egress/entry_pool.h"
#include "app/egress/lane_split_plan.h"
#include "app/nodes/server_node.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QSet>
#include <QString>

#include <map>
#include <optional>
#include <set>
#include <string>

class LaneController;

struct LaneFailbackPlan {
    QString poolId;
    std::map<EntryLaneKind, EntryCandidate> lanes;
};

class LaneFailback {
public:
    explicit LaneFailback(LaneController& lanes);
    LaneFailback(const LaneFailback&) = delete;
    LaneFailback& operator=(const LaneFailback&) = delete;

    const std::optional<LaneFailbackPlan>& plan() const { return m_failbackPlan; }
    const QSet<QString>& excluded() const { return m_failbackExcluded; }

    // After a successful liveness probe; one tick at a time, a tick asked for meanwhile runs
    // after it. Never fails.
    Future<void> entryPoolFailbackTick(ServerNode node);

    // A member that must not be failed back to in this session (its server cannot leave the tunnel).
    void exclude(const QString& candidateKey) { m_failbackExcluded.insert(candidateKey); }
    void clearExcluded() { m_failbackExcluded.clear(); }
    // The lane's failed member was the plan's target: the lane's pin is released and the lane
    // leaves the plan.
    void releaseLanePin(const ServerNode& node, EntryLaneKind lane, const std::optional<EntryCandidate>& failedMember);
    // A disconnect: plan, refusals and exclusions go.
    void resetSession();
    // An in-place node switch to target changed the session: the lanes the switch already
    // dials leave the plan; a switch off the planned pool drops it.
    void afterLaneSwitch(const ServerNode& target, const ServerNode& dial, const std::optional<QString>& poolId, bool decisionHasPlan,
        const std::optional<LaneSplitPlan>& plan);

private:
    QCoro::Task<void> failbackTickTask(ServerNode node);
    QCoro::Task<std::set<EntryLaneKind>> runLaneFailback(
        ServerNode node, LaneFailbackPlan target, std::optional<QString> sessionId, std::string identity, int monitorGeneration);
    bool laneFailbackStillValid(const std::optional<QString>& sessionId, const std::string& identity, int monitorGeneration) const;

    LaneController& m_lanes;
    std::optional<LaneFailbackPlan> m_failbackPlan;
    QHash<int, std::pair<QString, int>> m_swapRejections; // lane -> (candidate key, count)
    QSet<QString> m_failbackExcluded;
    Future<void> m_failbackChain = Future<void>::ready();
    bool m_failbackQueued = false;
};
