// The entry pool's side of a lane split: planning the two members of a node's pool and
// installing the lane keys once the core runs split.

#include "app/egress/entry_node_mapping.h"
#include "app/egress/entry_pool.h"

EntryPoolSplitState EntryPool::planPoolSplit(const ServerNode& node)
{
    const std::optional<EntryPoolSnapshot> snapshot = usableSnapshot();
    if (!snapshot)
        return {};
    const std::optional<QString> pool = entryForNode(node);
    if (!pool)
        return {};
    auto record = [this, &pool](const QString& code) {
        if (m_deps.recordLane)
            m_deps.recordLane(code, pool, false, Json::object());
    };
    const std::optional<EntryLaneSplit> split = laneSplitFor(*snapshot, *pool);
    if (!split || split->code) {
        const QString reason = split ? *split->code : QStringLiteral("pool_not_split");
        record(reason);
        return EntryPoolSplitState { pool, std::nullopt, std::nullopt, {}, reason };
    }
    EntryPoolSplitState plan;
    plan.poolId = pool;
    plan.laneRules = snapshot->lanes ? snapshot->lanes->downloadRules : QList<EntryDownloadRule> {};
    if (m_lanePools.contains(*pool)) {
        plan.dedicated = m_state.currentFor(laneKey(*pool, EntryLaneKind::dedicated));
        plan.publicMember = m_state.currentFor(laneKey(*pool, EntryLaneKind::public_));
    } else {
        const QSet<QString> recent = m_state.recentFailures(*pool, nowMs());
        auto first = [&recent](const QList<EntryCandidate>& list) -> std::optional<EntryCandidate> {
            for (const EntryCandidate& c : list)
                if (!c.probeOnly && !recent.contains(c.key()))
                    return c;
            return std::nullopt;
        };
        plan.dedicated = first(split->dedicated);
        plan.publicMember = first(split->publicLane);
    }
    if (!plan.dedicated)
        plan.reason = QStringLiteral("dedicated_exhausted_single_public");
    else if (!plan.publicMember)
        plan.reason = QStringLiteral("public_exhausted_single");
    else
        plan.reason = QStringLiteral("split_ready");
    if (*plan.reason != QLatin1String("split_ready"))
        record(*plan.reason);
    return plan;
}

bool EntryPool::activateLaneSplit(const ServerNode& requestedNode, const ServerNode& dedicatedNode, const ServerNode& publicNode)
{
    const std::optional<EntryPoolSnapshot> snapshot = usableSnapshot();
    if (!snapshot)
        return false;
    const std::optional<QString> pool = entryForNode(requestedNode);
    if (!pool)
        return false;
    const std::optional<EntryLaneSplit> split = laneSplitFor(*snapshot, *pool);
    if (!split || split->code)
        return false;
    const qint64 originPort = entryPoolOriginPort(requestedNode);
    const std::optional<EntryCandidate> dedicated = memberForNode(*pool, dedicatedNode, originPort);
    const std::optional<EntryCandidate> publicMember = memberForNode(*pool, publicNode, originPort);
    if (!dedicated || !publicMember || dedicated->probeOnly || publicMember->probeOnly || !split->dedicated.contains(*dedicated)
        || !split->publicLane.contains(*publicMember))
        return false;
    const qint64 now = nowMs();
    const QSet<QString> recent = m_state.recentFailures(*pool, now);
    const std::pair<EntryLaneKind, const EntryCandidate*> lanes[]
        = { { EntryLaneKind::dedicated, &*dedicated }, { EntryLaneKind::public_, &*publicMember } };
    for (const auto& [lane, chosen] : lanes) {
        const QList<EntryCandidate>& list = lane == EntryLaneKind::dedicated ? split->dedicated : split->publicLane;
        EntryFailureTracker tracker;
        for (const EntryCandidate& c : list)
            if (recent.contains(c.key())) {
                tracker.failed.insert(c.key());
                tracker.failedAt.insert(c.key(), now);
            }
        tracker.current = chosen->key();
        tracker.switchedAt = now;
        m_state.installLane(laneKey(*pool, lane), list, tracker);
    }
    const QString publicKey = laneKey(*pool, EntryLaneKind::public_);
    m_engagements.remove(publicKey);
    m_publicLaneKeys.remove(publicKey);
    m_lanePools.insert(*pool);
    m_state.restoreEntry(*pool, *dedicated);
    return true;
}
