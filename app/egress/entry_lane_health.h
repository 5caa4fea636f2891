#pragma once

// The health of the two lanes of a split session, judged once a lane monitor tick from the
// core's egress counters of each lane and its recently closed flows: a lane whose flows keep
// failing, whose breaker stays open or that sends without receiving gets an action code. It
// also keeps each lane's swap history: the minimum interval between swaps, the suppression of
// a lane that swapped too often, and the latches that keep a refused collapse from being
// retried. Nothing is logged here; a malformed document changes nothing.
//
// Times are wall milliseconds since the epoch (UTC). Threads: main thread.

#include "app/egress/entry_pool_lanes.h"

#include <QHash>
#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <vector>

struct LaneEgressSample {
    QString scopeId;
    qint64 uploadBytes = 0;
    qint64 downloadBytes = 0;
    std::optional<bool> breakerHealthy;

    // The core's egress report of one outbound tag; none when it breaks a rule.
    static std::optional<LaneEgressSample> parse(const Json& report, const QString& expectedTag);
};

struct LaneFlowRecord {
    QString flowId;
    qint64 revision = 0;
    QString outboundTag;
    QString targetHost;
    QString closeReason;
    qint64 bytesDown = 0;
    qint64 closedAtMs = 0;
    qint64 startedAtMs = 0;

    static std::optional<LaneFlowRecord> parse(const Json& flow);
};

struct LaneHealthAction {
    EntryLaneKind lane = EntryLaneKind::dedicated;
    QString code;
    bool operator==(const LaneHealthAction&) const = default;
};

struct LaneHealthVerdict {
    QList<LaneHealthAction> actions; // the dedicated lane's before the public lane's
    bool publicLaneProgressed = false;
};

enum class LaneSwapKind { disruptive, failback };

// "dedicated" or "public", as action codes and diagnostics name a lane.
QString laneName(EntryLaneKind lane);

class EntryLaneHealth {
public:
    EntryLaneHealth();

    // keepHistory: the flows seen so far never count again (a restarted monitor); otherwise
    // everything is forgotten (a disconnect). Flows closed before resetAtMs are ignored.
    void reset(std::optional<qint64> resetAtMs, bool keepHistory);
    std::optional<LaneHealthVerdict> evaluate(
        const QString& dedicatedReport, qint64 nowMs, const QString& publicReport, const QString& flows);

    bool isSuppressed(EntryLaneKind lane) const;
    bool canSwapNow(EntryLaneKind lane, qint64 nowMs) const;
    bool recordSwap(EntryLaneKind lane, qint64 nowMs, bool intervalExempt, LaneSwapKind kind);
    void markSwapped(EntryLaneKind lane, qint64 nowMs);
    void clearObservations(EntryLaneKind lane);

    void clearLatches() { m_latches.clear(); }
    bool latchCollapse(EntryLaneKind lane, const std::optional<QString>& entryKey, const QString& nodeKey);
    bool isLatched(EntryLaneKind lane, const std::optional<QString>& entryKey, const QString& nodeKey);
    void dropStaleLatch(EntryLaneKind lane, const std::optional<QString>& entryKey);

    // For tests and diagnostics.
    int trackedFlows() const { return int(m_flowOrder.size()); }
    int ignoredFlows() const { return int(m_ignoredFlows.size()); }

private:
    struct Record {
        std::optional<LaneEgressSample> lastSample;
        std::optional<LaneEgressSample> baselineSample;
        std::optional<qint64> baselineAtMs;
        std::map<QString, LaneFlowRecord> recentFlows;
        std::optional<qint64> lastRecordedSwapAtMs;
        std::optional<qint64> lastSwapAtMs;
        QList<qint64> disruptiveSwapTimes;
        bool suppressed = false;
        int unhealthyStreak = 0;
    };
    struct Latch {
        QString nodeKey;
        std::optional<QString> entryKey;
    };

    Record& record(EntryLaneKind lane) { return lane == EntryLaneKind::dedicated ? m_dedicated : m_public; }
    const Record& record(EntryLaneKind lane) const { return lane == EntryLaneKind::dedicated ? m_dedicated : m_public; }
    static void clear(Record& r);
    void forgetFlow(const QString& id);

    Record m_dedicated;
    Record m_public;
    std::map<EntryLaneKind, Latch> m_latches;
    QHash<QString, qint64> m_flowRevisions;
    QHash<QString, qint64> m_flowCloseTimes;
    std::vector<QString> m_flowOrder; // insertion order of m_flowRevisions
    QHash<QString, qint64> m_ignoredFlows;
    qint64 m_closeWatermark = 0;
    std::optional<qint64> m_resetAtMs;
};
