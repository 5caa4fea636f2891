#pragma once

// The entry pool: the service's candidate set of entry addresses for the signed-in account
// on the current tenant, which address of each pool is in use, the evidence reported back to
// the service, and the encrypted cache that keeps the set across restarts
// ("entry_pool_snapshot": {"scope", "snapshot"}). Everything is keyed by the account scope; a
// change of account, tenant or session generation resets the state and the cache is restored
// again for the new scope.
//
// The connect path asks it for the node to dial (resolveNodeEndpoint), files failures
// (reportEntryFailure) and the confirmation of long use (noteEngaged), and while connected
// asks for a failback (probeFailback). Refreshes come from the triggers (resume, a 600 s timer,
// network changes), the version signal, the connect preflight and the panel's recheck.
//
// Asynchronous results count only while the generations captured at their start hold; a
// stale result is dropped. Storage operations run one after another on the cache chain,
// and their failures are logged, never passed to callers.
//
// Threads: the state lives on the main thread. A fetched set is parsed, and its cache record
// encoded, on a worker from values handed over to it; the results come back to the main
// thread, where the pool installs them while the refresh is still current. The process-wide
// instance lives until exit.

#include "app/egress/entry_network.h"
#include "app/egress/entry_pool_snapshot.h"
#include "app/egress/entry_pool_state.h"
#include "app/egress/entry_probe_report.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/runtime/serial_lock.h"
#include "app/runtime/worker_executor.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>

class EntryPoolVersionSignal;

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

// What the panel watches: hint, outcome and busy.
class EntryPoolObservable : public QObject {
    Q_OBJECT
signals:
    void changed();
};

class EntryPool {
public:
    struct Dependencies {
        Clock* clock = nullptr; // default: the process clock
        EntryPoolVersionSignal* versionSignal = nullptr; // default: the process's signal
        // The scope's inputs: the tenant id (empty: the built-in one), the session cache's
        // account id, user record and generation token.
        std::function<QString()> airportId;
        std::function<std::optional<QString>()> storedAccountId;
        std::function<std::shared_ptr<const Json>()> userInfo;
        std::function<int()> cacheGeneration;
        // The "provider_api_selection" of the loaded tenant configuration; none without.
        std::function<std::optional<Json>()> providerApiSelection;
        std::function<Future<std::optional<QString>>(const QString& name)> read;
        std::function<Future<void>(const QString& name, const QString& value)> write;
        std::function<Future<void>(const QString& name)> remove;
        // One query operation; its decoded data object.
        std::function<Future<Json>(const QString& operation, const Json& params)> query;
        // EntryLanes.record (code, pool, persist, details).
        std::function<void(const QString& code, const std::optional<QString>& pool, bool persist, const Json& details)> recordLane;
        std::function<void()> clearLanes;
        // The error journal ("entry-pool" lines).
        std::function<void(const QString& category, const QString& message)> journal;
        // Probes a node through the running core (liveness, mode "general").
        std::function<Future<EntryProbeOutcome>(const ServerNode& node)> probeNode;
        // Routes the address outside the tunnel for the duration of a probe (TUN mode).
        std::function<void(const QString& address)> extendBypassForProbe;
        QString clientVersion = QStringLiteral("1.2.40");
        // Where a fetched set is parsed, its cache record encoded and large values freed;
        // default: the worker pool.
        WorkerExecutor* workers = nullptr;
    };

    static EntryPool& instance();
    explicit EntryPool(Dependencies dependencies);
    ~EntryPool();
    EntryPool(const EntryPool&) = delete;
    EntryPool& operator=(const EntryPool&) = delete;

    // The connection layer hands in the core's probe once it exists.
    void setNodeProber(std::function<Future<EntryProbeOutcome>(const ServerNode& node)> probe);

    // --- start-up -----------------------------------------------------------------------
    bool versionSignalSubscribed() const;
    // Subscribes onVersionHeader to the version signal; later calls do nothing.
    void subscribeVersionSignal();
    // Starts the restore of the cached snapshot for the current scope, or joins the one in
    // flight; ready at once when it is done. Never fails.
    Future<void> ensureCacheRestored();

    // --- refresh (entry_pool_refresh.cpp) ---------------------------------------------------
    // A version other than the known one starts a "version-header" recheck.
    void onVersionHeader(const QString& version);
    // Reasons: "foreground", "timer", "network-change", "subscription", "version-header".
    // True when the set changed.
    Future<bool> recheck(const QString& reason);
    Future<void> recheckForSubscription();
    // Asks the service to look at the network again (manual: the panel; else the preflight).
    Future<EntryNetworkRecheckResult> networkRecheck(bool manual, std::optional<bool> tunnelActive = std::nullopt);
    void setTunnelActive(bool active);
    bool tunnelActive() const { return m_tunnelActive; }
    Future<void> reportProbes();

    // --- triggers, hint and logout (entry_pool_triggers.cpp) --------------------------------
    void onAppResumed();
    void onAppPaused();
    void onNetworkChanged();
    Future<void> dismissNetworkHint();
    Future<void> clearOnLogout();
    const std::optional<EntryNetworkHint>& hint() const { return m_hint; }
    const std::optional<EntryNetworkRecheckResult>& outcome() const { return m_outcome; }
    bool busy() const { return m_busy; }
    EntryPoolObservable* observable() const { return m_observable.get(); }

    // --- scope and snapshot ----------------------------------------------------------------
    void checkScope();
    bool isScopeCurrent(int scopeGeneration, const std::optional<QString>& scope);
    bool isRefreshCurrent(int scopeGeneration, int networkGeneration, int recheckSequence, const std::optional<QString>& scope);
    // Whether the tenant's provider selection reads the pool on generation 3: the operation,
    // or without one "entry.pool" or "entry.pool.page".
    bool poolEnabled(const std::optional<QString>& operation = std::nullopt) const;
    bool probeReportsEnabled() const;
    // The held snapshot while the scope is set, the pool enabled and it is at most 7 days old.
    std::optional<EntryPoolSnapshot> usableSnapshot(std::optional<qint64> nowMs = std::nullopt);
    // The usable snapshot's version when its lanes schema is current, else the empty text.
    QString knownVersion();
    void applySnapshot(const EntryPoolSnapshot& snapshot);
    // With requested set, every tracker's failback backoff restarts.
    void reprobe(bool requested);

    // Runs operation after the previously queued storage operation, whatever its result; a
    // failure is logged "[EntryPool] cache operation failed: ...". Ready when it has run.
    Future<void> enqueueCacheOp(std::function<QCoro::Task<void>()> operation);

    // --- nodes and selection (entry_pool_selection.cpp) -------------------------------------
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
    void addProbeReport(const EntryProbeReport& report);
    const QList<EntryProbeReport>& probeReports() const { return m_probeReports; }

    // --- lanes (entry_pool_selection.cpp) ----------------------------------------------------
    std::optional<EntryLaneSplit> laneSplitFor(const EntryPoolSnapshot& snapshot, const QString& poolId);
    bool lanesActive(const QString& poolId);
    std::optional<EntryLaneKind> laneKindOf(const QString& poolId, const QString& poolKey) const;
    void activateLanes(const QString& poolId);
    void forgetPool(const QString& poolId);
    void forgetAllLanes();
    void laneMarkFailed(const QString& poolId, const EntryCandidate& candidate, qint64 now, qint64 originPort);
    void laneRecordSuccess(const QString& poolId, const EntryCandidate& candidate, qint64 now);
    std::optional<EntryCandidate> markLaneEntryFailed(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind lane);
    bool isLaneExhausted(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind lane);
    void restoreLaneEntry(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind lane);
    void noteEngagedPublicLane(const ServerNode& node, const ServerNode& publicLaneNode);
    static QString laneKey(const QString& poolId, EntryLaneKind lane);

    // --- the lane split of a node (entry_pool_split.cpp) -----------------------------------
    // The pool's plan for the node: the member of each lane, the download rules and why it
    // cannot split (recorded as a lane diagnostic), or the empty plan without a pool.
    EntryPoolSplitState planPoolSplit(const ServerNode& node);
    // Installs both lane keys of the node's pool; false when the members do not fit the split.
    bool activateLaneSplit(const ServerNode& requestedNode, const ServerNode& dedicatedNode, const ServerNode& publicNode);
    bool isPoolSplit(const std::optional<QString>& poolId) const { return poolId && m_lanePools.contains(*poolId); }

    // --- connect (entry_pool_connect.cpp) ---------------------------------------------------
    // At most 3 s for the service to confirm the entry points for this network; never fails.
    Future<bool> connectPreflight(bool tunnelActive);
    // While connected: probes the preferred members when due; the member failed back to.
    Future<EntryFailbackResult> probeFailback(ServerNode node, QSet<QString> excluded = {}, std::set<EntryLaneKind> planned = {});
    Future<EntryProbeOutcome> probeCandidate(const ServerNode& node);

    // --- state ---------------------------------------------------------------------------
    const std::optional<QString>& scope() const { return m_scope; }
    int scopeGeneration() const { return m_scopeGeneration; }
    int networkGeneration() const { return m_networkGeneration; }
    int recheckSequence() const { return m_recheckSequence; }
    bool cacheRestored() const { return m_cacheRestored; }
    const std::optional<EntryPoolSnapshot>& snapshot() const { return m_snapshot; }
    const EntryPoolState& state() const { return m_state; }
    EntryPoolState& mutableState() { return m_state; }
    const QHash<QString, EntryEngagement>& engagements() const { return m_engagements; }
    const QSet<QString>& lanePools() const { return m_lanePools; }
    bool refreshInFlight() const { return m_inFlightRefresh.has_value(); }
    bool recheckInFlight() const { return m_inFlightRecheck.has_value(); }

private:
    // The first time an entry stays dialled past the engagement time, its success goes to the
    // service once; gives the minutes it took then, else none.
    std::optional<qint64> reportEngagementOnce(
        const QString& key, const QString& host, const QString& pool, const EntryCandidate& member, qint64 originPort);
    struct Captured {
        int scopeGeneration = 0;
        int networkGeneration = 0;
        int recheckSequence = 0;
        std::optional<QString> scope;
    };
    struct InFlightRefresh {
        Future<EntryRefreshOutcome> outcome;
        std::optional<int> networkGeneration; // none: no longer joinable
        quint64 serial = 0;
    };
    struct InFlightRecheck {
        Future<EntryNetworkRecheckResult> result;
        bool manual = false;
        quint64 serial = 0;
    };

    void resetState();
    QCoro::Task<void> restoreCache();
    void queueRecordDeletion(std::optional<int> scopeGeneration, std::optional<QString> scope);
    qint64 nowMs() const;
    Clock& clock() const;
    void log(const QString& text) const;
    void notify();
    void setBusy(bool busy);
    void setOutcome(std::optional<EntryNetworkRecheckResult> outcome);
    void setHint(std::optional<EntryNetworkHint> hint);
    EntryNetworkRequest newRequest(bool recheck);
    Captured capture() const;
    bool isCurrent(const Captured& c) { return isRefreshCurrent(c.scopeGeneration, c.networkGeneration, c.recheckSequence, c.scope); }

    QCoro::Task<bool> recheckTask(QString reason);
    QCoro::Task<EntryRefreshOutcome> refresh(
        Captured captured, bool forceFull, QString reason, EntryNetworkRequest request, bool preflightFillAllowed);
    QCoro::Task<EntryNetworkRecheckResult> networkRecheckTask(bool manual, EntryNetworkRequest request, Captured captured, quint64 serial);
    EntryNetworkRecheckResult recheckOutcomeOf(const EntryRefreshOutcome& outcome, const EntryNetworkRequest& request) const;
    // A refresh sending its queued reports fetches anyway: the reply's version needs no recheck.
    QCoro::Task<void> reportProbesTask(bool withinRefresh);
    void installSnapshot(EntryPoolSnapshot snapshot, bool reprobeRequested);
    WorkerExecutor& workers() const;
    // Frees value on a worker: a set of thousands of entries or a page cache of megabytes.
    template <typename T> void releaseOffThread(T value);
    void persistSnapshot(const Captured& captured);
    void updateNetworkHint(const std::optional<EntryNetworkReply>& network, const EntryNetworkRequest& request);
    QCoro::Task<void> restoreHintDismissals(int scopeGeneration, std::optional<QString> scope);
    QString scopedKey(const QString& hintKey) const;
    QString shownKey(const QString& hintKey) const;
    QCoro::Task<bool> connectPreflightTask(bool tunnelActive);
    QCoro::Task<EntryFailbackResult> probeFailbackTask(ServerNode node, QSet<QString> excluded, std::set<EntryLaneKind> planned);
    QCoro::Task<std::optional<LaneFailbackTarget>> probeLaneFailback(
        ServerNode node, QString poolId, QString hostKey, QSet<QString> excluded, std::set<EntryLaneKind> planned);
    // Queues a report for a definitive probe result; false for skipped or inconclusive.
    void queueProbeSample(const QString& host, const QString& pool, const EntryCandidate& member, qint64 originPort,
        const EntryProbeOutcome& result, qint64 sampledAtMs);

    Dependencies m_deps;
    std::unique_ptr<QObject> m_context; // ends the signal connection with the pool
    std::unique_ptr<EntryPoolObservable> m_observable;
    QMetaObject::Connection m_versionConnection;

    struct ScopeMemo {
        QString airport;
        std::optional<QString> account;
        std::weak_ptr<const Json> user;
        std::optional<QString> key;
    };
    std::optional<ScopeMemo> m_scopeMemo;
    std::optional<QString> m_scope;
    int m_cacheGeneration = -1;
    int m_scopeGeneration = 0;
    int m_networkGeneration = 0;
    int m_recheckSequence = 0;
    bool m_tunnelActive = true;

    std::optional<EntryPoolSnapshot> m_snapshot;
    EntryPoolState m_state;
    QList<EntryProbeReport> m_probeReports;
    QHash<QString, EntryEngagement> m_engagements;
    QSet<QString> m_lanePools;
    QSet<QString> m_laneProbesInFlight;
    QSet<QString> m_publicLaneKeys;

    std::optional<InFlightRefresh> m_inFlightRefresh;
    std::optional<InFlightRecheck> m_inFlightRecheck;
    quint64 m_flightSerial = 0;
    quint64 m_requestCounter = 0;
    // The last successful paged fetch's pages by cursor.
    std::map<qint64, Json> m_pageCache;

    bool m_cacheRestored = false;
    std::optional<Future<void>> m_restoreInFlight;
    quint64 m_restoreSerial = 0;
    SerialLock m_cacheChain;

    TimerHandle m_periodicTimer;
    bool m_periodicArmed = false;
    TimerHandle m_networkChangeTimer;
    std::optional<EntryNetworkHint> m_hint;
    std::optional<EntryNetworkRecheckResult> m_outcome;
    bool m_busy = false;
    QSet<QString> m_dismissedHints;
    bool m_dismissalsRestored = false;
    QSet<QString> m_shownHints;
};
