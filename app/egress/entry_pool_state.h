#pragma once

// The runtime side of an applied snapshot: the member list of each pool key and the
// failback policy in force. Failure trackers and lane keys join it with entry selection.

#include "app/egress/entry_pool_snapshot.h"

#include <QHash>
#include <QList>
#include <QString>

struct EntryPoolState {
    QHash<QString, QList<EntryCandidate>> members; // pool key -> candidates in snapshot order
    EntryFailbackPolicy policy;

    QList<EntryCandidate> membersOf(const QString& poolKey) const { return members.value(poolKey); }
    // Empties the members and restores the default policy.
    void clear()
    {
        members.clear();
        policy = EntryFailbackPolicy();
    }
};
