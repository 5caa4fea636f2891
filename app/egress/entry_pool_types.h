#pragma once

// The values the entry pool and its parts hand to their callers: probe and failure facts, the
// outcomes of a refresh and a recheck, the network hint, the plan of a lane split and the
// result of a failback.

#include "app/egress/entry_network.h"
#include "app/egress/entry_pool_snapshot.h"

#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <variant>

// A probe of one node through the running core, as the failback probing reads it.
struct EntryProbeOutcome {
    bool ok = false;
    bool inconclusive = false;
    std::optional<QString> failureKind;
    std::optional<qint64> returnedMs;
    std::optional<QString> failureStage;
};

// Where a failure lies: stage, reason and scope ("local", "path" or "unknown").
struct EntryFailureClass {
    QString stage;
    QString reason;
    QString scope;
};

struct EntryRefreshOutcome {
    bool updated = false;
    bool networkSupported = false;
    std::optional<EntryNetworkReply> network;
    bool failed = false;
    bool superseded = false;
};

enum class EntryNetworkRecheckStatus { updated, stillSuitable, failed, unsupported };

struct EntryNetworkRecheckResult {
    EntryNetworkRecheckStatus status = EntryNetworkRecheckStatus::failed;
    std::optional<QString> reason;
    std::optional<EntryNetworkReply> network;
};

struct EntryNetworkHint {
    QString hintKey;
    bool operator==(const EntryNetworkHint&) const = default;
};

// The pool's plan of a lane split for one node.
struct EntryPoolSplitState {
    std::optional<QString> poolId;
    std::optional<EntryCandidate> dedicated;
    std::optional<EntryCandidate> publicMember;
    QList<EntryDownloadRule> laneRules;
    std::optional<QString> reason; // "split_ready", why not, or none without a pool
};

// A failback of a split pool: the member each lane should move to.
struct LaneFailbackTarget {
    EntryCandidate candidate;
    std::map<EntryLaneKind, EntryCandidate> lanes;
};

// No failback: the entry in use stays. (A named type: task results cannot start with std::monostate.)
struct EntryStays {
    bool operator==(const EntryStays&) const = default;
};

using EntryFailbackResult = std::variant<EntryStays, EntryCandidate, LaneFailbackTarget>;

// The optional facts of one failure report.
struct EntryFailureFacts {
    std::optional<QString> attemptId;
    std::optional<qint64> elapsedMs;
    std::optional<QString> errorText;
    std::optional<EntryProbeOutcome> probe;
    // The connect-start classification of errorText, for the reason "connect_failed".
    std::optional<EntryFailureClass> startClassification;
};
