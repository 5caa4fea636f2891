#pragma once

// Which entry of a node's pool is dialled, how failures and long use are filed, and the lane
// keys of a split pool. It owns the engagements (since when each entry has been dialled, and
// whether its long use was reported) and which pools run split.
//
// Threads: main thread. Part of the EntryPool (entry_pool.h), which outlives it.

#include "app/egress/entry_pool_types.h"
#include "app/egress/entry_probe_report.h"
#include "app/nodes/server_node.h"
#include "app/runtime/future.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <optional>

class EntryPool;

class EntryPoolSelection {
public:
    explicit EntryPoolSelection(EntryPool& pool);
    EntryPoolSelection(const EntryPoolSelection&) = delete;
    EntryPoolSelection& operator=(const EntryPoolSelection&) = delete;

    static QString laneKey(const QString& poolId, EntryLaneKind lane);

    // --- nodes ---------------------------------------------------------------------------------
    std::optional<QString> matchedHostKey(const ServerNode& node);
    std::optional<QString> entryForNode(const ServerNode& node);
    std::optional<EntryCandidate> memberForNode(const QString& poolKey, const ServerNode& node, qint64 originPort) const;
    // The node to dial: a copy pointed at its pool's member in use, else the node as it is.
    Future<ServerNode> resolveNodeEndpoint(ServerNode node);
    // The latency test's resolver: the member in use, changing no tracker.
    Future<ServerNode> resolveLatencyEndpoint(ServerNode node);
    std::optional<EntryCandidate> peekCurrentForNode(const ServerNode& node);
    std::optional<EntryCandidate> currentEntryForNode(const ServerNode& node);
    void watchEngagement(const QString& poolId, const EntryCandidate& member, const ServerNode& node);
    // Files a failed connect or a lost tunnel; the failed member, or none (local failures).
    std::optional<EntryCandidate> reportEntryFailure(const ServerNode& node, const std::optional<QString>& coreVersion,
        const std::optional<ServerNode>& dialed, const QString& reason, const std::optional<QString>& mode,
        const EntryFailureFacts& facts = {});
    void noteEngaged(const ServerNode& node, const ServerNode& dialed);
    const QHash<QString, EntryEngagement>& engagements() const { return m_engagements; }
    void clearEngagements() { m_engagements.clear(); }

    // --- lanes ---------------------------------------------------------------------------------
    std::optional<EntryLaneSplit> laneSplitFor(const EntryPoolSnapshot& snapshot, const QString& poolId);
    bool lanesActive(const QString& poolId);
    std::optional<EntryLaneKind> laneKindOf(const QString& poolId, const QString& poolKey) const;
    void activateLanes(const QString& poolId);
    // The pool's lane keys are installed: it runs split, its public lane's engagement starts over.
    void adoptLaneSplit(const QString& poolId);
    void forgetPool(const QString& poolId);
    void forgetAllLanes();
    void laneMarkFailed(const QString& poolId, const EntryCandidate& candidate, qint64 now, qint64 originPort);
    void laneRecordSuccess(const QString& poolId, const EntryCandidate& candidate, qint64 now);
    std::optional<EntryCandidate> markLaneEntryFailed(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind lane);
    bool isLaneExhausted(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind lane);
    void restoreLaneEntry(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind lane);
    void noteEngagedPublicLane(const ServerNode& node, const ServerNode& publicLaneNode);
    bool isPoolSplit(const std::optional<QString>& poolId) const { return poolId && m_lanePools.contains(*poolId); }
    const QSet<QString>& lanePools() const { return m_lanePools; }

private:
    // The first time an entry stays dialled past the engagement time, its success goes to the
    // service once; gives the minutes it took then, else none.
    std::optional<qint64> reportEngagementOnce(
        const QString& key, const QString& host, const QString& pool, const EntryCandidate& member, qint64 originPort);

    EntryPool& m_pool;
    QHash<QString, EntryEngagement> m_engagements;
    QSet<QString> m_lanePools;
    QSet<QString> m_publicLaneKeys;
};
