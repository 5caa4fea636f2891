#pragma once

// The runtime side of an applied snapshot: the member list and the failure tracker of each
// pool key, and the failback policy in force. A pool key is a pool id, or a pool id with
// "#dedicated" or "#public" for the lane lists of a split pool.
//
// Which member is in use: the first usable member by snapshot order; the next one when it
// fails; none ("detached") once all failed, so that the node dials its own address; and back
// to a preferred member once it answered enough failback probes and the dwell has passed.
// Times are wall-clock milliseconds. Nothing here waits.

#include "app/egress/entry_pool_snapshot.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <vector>

struct EntryFailureTracker {
    std::optional<QString> current; // candidate key in use
    bool detached = false;
    QSet<QString> failed;
    QHash<QString, qint64> failedAt;
    QHash<QString, int> successes;
    std::optional<qint64> switchedAt;
    std::optional<qint64> nextFailbackAt;
    int backoffStep = 0;
};

class EntryPoolState {
public:
    using MemberMap = std::vector<std::pair<QString, QList<EntryCandidate>>>;

    QList<EntryCandidate> membersOf(const QString& poolKey) const { return members.value(poolKey); }
    bool hasTracker(const QString& poolKey) const { return trackers.contains(poolKey); }
    const EntryFailureTracker* tracker(const QString& poolKey) const;
    const EntryFailbackPolicy& policy() const { return m_policy; }

    // Empties members, trackers and pins and restores the default policy.
    void clear();
    // Installs a new member map with its policy, keeping the marks that are still valid.
    void apply(const QHash<QString, QList<EntryCandidate>>& newMembers, const EntryFailbackPolicy& policy);
    void removeKey(const QString& poolKey);
    // A lane key of a split pool: its own member list, a fresh tracker, and pinned.
    void installLane(const QString& poolKey, const QList<EntryCandidate>& laneMembers, const EntryFailureTracker& tracker);
    void pin(const QString& poolKey) { pinned.insert(poolKey); }

    // Every tracker probes at once on its next failback check.
    void resetAll(qint64 now);

    // The address to dial, or none.
    std::optional<EntryCandidate> currentFor(const QString& poolKey);
    // What currentFor would give, changing nothing.
    std::optional<EntryCandidate> peekCurrent(const QString& poolKey) const;
    bool isStale(const QString& poolKey) const;
    void markFailed(const QString& poolKey, const EntryCandidate& candidate, qint64 now);
    std::optional<EntryCandidate> recordProbeSuccess(
        const QString& poolKey, const EntryCandidate& candidate, qint64 now, bool evaluate, const QSet<QString>& excluded = {});
    std::optional<EntryCandidate> maybeFailback(const QString& poolKey, qint64 now, const QSet<QString>& excluded = {});
    bool failbackDue(const QString& poolKey, qint64 now);
    QList<EntryCandidate> failbackCandidates(const QString& poolKey);
    void advanceBackoff(const QString& poolKey, qint64 now);
    // Failed members whose failure lies within the last 600 s.
    QSet<QString> recentFailures(const QString& poolKey, qint64 now) const;
    // Points the key at candidate; a non-member only with force on a pinned key.
    void restoreEntry(const QString& poolKey, const EntryCandidate& candidate, bool force = false);
    // The key's current member is not its first member that is not probe_only.
    bool isFailedOver(const QString& poolKey);

    // The policy's backoff step, clamped to the list.
    qint64 backoffMs(int step) const;

private:
    static bool stale(const EntryFailureTracker& tracker, const QList<EntryCandidate>& list, bool pinnedKey);
    static std::optional<EntryCandidate> firstUsable(const QList<EntryCandidate>& list, const EntryFailureTracker& tracker);
    static const EntryCandidate* memberWithKey(const QList<EntryCandidate>& list, const std::optional<QString>& key);
    void restartBackoff(EntryFailureTracker& tracker, qint64 now) const;

    QHash<QString, QList<EntryCandidate>> members;
    QHash<QString, EntryFailureTracker> trackers;
    QSet<QString> pinned;
    EntryFailbackPolicy m_policy;
};
