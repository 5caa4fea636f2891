#pragma once

// The entry pool's candidate set: which entry addresses serve each pool of nodes, which
// pool serves each node host, and the failback policy. Parsing never throws for bad
// content: a rejected document gives none, invalid addresses and pools are dropped, and an
// invalid policy falls back to the default.

#include "app/egress/entry_pool_candidate.h"
#include "app/egress/entry_pool_lanes.h"
#include "app/runtime/json.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct EntryFailbackPolicy {
    QList<qint64> backoffMs { 30000, 60000, 300000, 900000 };
    int failbackSuccesses = 3;
    qint64 dwellMs = 60000;

    // None unless every rule holds (the caller then uses the default).
    static std::optional<EntryFailbackPolicy> fromJson(const Json& value);

    bool operator==(const EntryFailbackPolicy&) const = default;
};

struct EntryPoolSnapshot {
    using Pools = std::vector<std::pair<QString, QList<EntryCandidate>>>;
    using Hosts = std::vector<std::pair<QString, QString>>;

    QString version;
    EntryFailbackPolicy probe;
    Pools pools; // document order; each list by priority, highest first
    Hosts hosts; // host -> pool id; every pool id names a pool above
    qint64 fetchedAtMs = 0;
    bool truncated = false;
    std::optional<EntryLanesDocument> lanes; // none when absent or rejected
    bool lanesSchemaCurrent = true;
    // The lanes document as received, for the cache; shared, since copies of a snapshot go to
    // the worker that encodes the record.
    std::shared_ptr<const Json> lanesJson;

    const QList<EntryCandidate>* pool(const QString& id) const;
    std::optional<QString> poolOfHost(const QString& host) const;
    // The cache record's body.
    Json toJson() const;
};

struct EntryPoolParseOptions {
    bool largeLimits = false;
    bool lanesSchemaCurrent = true;
    bool lanesRejected = false;
    bool recordLaneDiagnostics = true;
};

// EntryLanes.record as the parser calls it: code, pool (none), persist.
using EntryLaneRecorder = std::function<void(const QString& code, const std::optional<QString>& pool, bool persist)>;

std::optional<EntryPoolSnapshot> parseEntryPoolSnapshot(
    const Json& document, qint64 fetchedAtMs, const EntryPoolParseOptions& options = {}, const EntryLaneRecorder& recordLane = {});

// The "snapshot" body of the cache record: large limits, lanes schema current only when
// "lanes_schema" is the integer 1, fetched at from "fetched_at" (0 when missing or not a number).
std::optional<EntryPoolSnapshot> entryPoolSnapshotFromCache(const Json& body, const EntryLaneRecorder& recordLane = {});
