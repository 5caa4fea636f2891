#pragma once

// The entry pool on the road of a connect: the preflight recheck and, while connected, the
// failback probing of the members preferred over the one in use. It owns which split pools
// are being probed, so that one pool's lanes are probed by one failback at a time.
//
// Threads: main thread. Part of the EntryPool (entry_pool.h), which outlives it.

#include "app/egress/entry_pool_types.h"
#include "app/nodes/server_node.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QSet>
#include <QString>

#include <optional>
#include <set>

class EntryPool;

class EntryPoolConnect {
public:
    explicit EntryPoolConnect(EntryPool& pool);
    EntryPoolConnect(const EntryPoolConnect&) = delete;
    EntryPoolConnect& operator=(const EntryPoolConnect&) = delete;

    // At most 3 s for the service to confirm the entry points for this network; never fails.
    Future<bool> connectPreflight(bool tunnelActive);
    // While connected: probes the preferred members when due; the member failed back to.
    Future<EntryFailbackResult> probeFailback(ServerNode node, QSet<QString> excluded = {}, std::set<EntryLaneKind> planned = {});
    Future<EntryProbeOutcome> probeCandidate(const ServerNode& node);

private:
    QCoro::Task<bool> connectPreflightTask(bool tunnelActive);
    QCoro::Task<EntryFailbackResult> probeFailbackTask(ServerNode node, QSet<QString> excluded, std::set<EntryLaneKind> planned);
    QCoro::Task<std::optional<LaneFailbackTarget>> probeLaneFailback(
        ServerNode node, QString poolId, QString hostKey, QSet<QString> excluded, std::set<EntryLaneKind> planned);
    // Queues a report for a definitive probe result; false for skipped or inconclusive.
    void queueProbeSample(const QString& host, const QString& pool, const EntryCandidate& member, qint64 originPort,
        const EntryProbeOutcome& result, qint64 sampledAtMs);

    EntryPool& m_pool;
    QSet<QString> m_laneProbesInFlight;
};
