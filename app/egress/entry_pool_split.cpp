#include "app/egress/entry_pool_split.h"

#include "app/egress/entry_node_mapping.h"
#include "app/egress/entry_pool.h"

EntryPoolSplit::EntryPoolSplit(EntryPool& pool)
    : m_pool(pool)
{
}

EntryPoolSplitState EntryPoolSplit::planPoolSplit(const ServerNode& node)
{
    const std::optional<EntryPoolSnapshot> snapshot = m_pool.usableSnapshot();
    if (!snapshot)
        return {};
    const std::optional<QString> pool = m_pool.selection().entryForNode(node);
    if (!pool)
        return {};
    auto record = [this, &pool](const QString& code) {
        if (m_pool.dependencies().recordLane)
            m_pool.dependencies().recordLane(code, pool, false, Json::object());
    };
    const std::optional<EntryLaneSplit> split = m_pool.selection().laneSplitFor(*snapshot, *pool);
    if (!split || split->code) {
        const QString reason = split ? *split->code : QStringLiteral("pool_not_split");
        record(reason);
        return EntryPoolSplitState { pool, std::nullopt, std::nullopt, {}, reason };
    }
    EntryPoolSplitState plan;
    plan.poolId = pool;
    plan.laneRules = snapshot->lanes ? snapshot->lanes->downloadRules : QList<EntryDownloadRule> {};
    if (m_pool.selection().lanePools().contains(*pool)) {
        plan.dedicated = m_pool.mutableState().currentFor(EntryPoolSelection::laneKey(*pool, EntryLaneKind::dedicated));
        plan.publicMember = m_pool.mutableState().currentFor(EntryPoolSelection::laneKey(*pool, EntryLaneKind::public_));
    } else {
        const QSet<QString> recent = m_pool.mutableState().recentFailures(*pool, m_pool.nowMs());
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

bool EntryPoolSplit::activateLaneSplit(const ServerNode& requestedNode, const ServerNode& dedicatedNode, const ServerNode& publicNode)
{
    const std::optional<EntryPoolSnapshot> snapshot = m_pool.usableSnapshot();
    if (!snapshot)
        return false;
    const std::optional<QString> pool = m_pool.selection().entryForNode(requestedNode);
    if (!pool)
        return false;
    const std::optional<EntryLaneSplit> split = m_pool.selection().laneSplitFor(*snapshot, *pool);
    if (!split || split->code)
        return false;
    const qint64 originPort = entryPoolOriginPort(requestedNode);
    const std::optional<EntryCandidate> dedicated = m_pool.selection().memberForNode(*pool, dedicatedNode, originPort);
    const std::optional<EntryCandidate> publicMember = m_pool.selection().memberForNode(*pool, publicNode, originPort);
    if (!dedicated || !publicMember || dedicated->probeOnly || publicMember->probeOnly || !split->dedicated.contains(*dedicated)
        || !split->publicLane.contains(*publicMember))
        return false;
    const qint64 now = m_pool.nowMs();
    const QSet<QString> recent = m_pool.mutableState().recentFailures(*pool, now);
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
        m_pool.mutableState().installLane(EntryPoolSelection::laneKey(*pool, lane), list, tracker);
    }
    m_pool.selection().adoptLaneSplit(*pool);
    m_pool.mutableState().restoreEntry(*pool, *dedicated);
    return true;
}
