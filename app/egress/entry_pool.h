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
// The pool holds the scope, the snapshot with its runtime state, the queued probe reports and
// the cache; its parts each own what they decide about: the refresh (entry_pool_refresh.h), the
// triggers and hint (entry_pool_triggers.h), the selection of entries (entry_pool_selection.h),
// the connect's preflight and failback probing (entry_pool_connect.h) and the lane split
// (entry_pool_split.h). The pool's operations below hand callers to the part that does them.
//
// Threads: the state lives on the main thread. A fetched set is parsed, and its cache record
// encoded, on a worker from values handed over to it; the results come back to the main
// thread, where the pool installs them while the refresh is still current. The process-wide
// instance lives until exit.

#include "app/egress/entry_network.h"
#include "app/egress/entry_pool_connect.h"
#include "app/egress/entry_pool_refresh.h"
#include "app/egress/entry_pool_selection.h"
#include "app/egress/entry_pool_snapshot.h"
#include "app/egress/entry_pool_split.h"
#include "app/egress/entry_pool_state.h"
#include "app/egress/entry_pool_triggers.h"
#include "app/egress/entry_pool_types.h"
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
#include <utility>
#include <variant>

class EntryPoolVersionSignal;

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

    EntryPoolRefresh& refresher() { return m_refresh; }
    EntryPoolTriggers& triggers() { return m_triggers; }
    EntryPoolSelection& selection() { return m_selection; }
    EntryPoolConnect& connector() { return m_connect; }
    EntryPoolSplit& splitter() { return m_split; }

    // The connection layer hands in the core's probe once it exists.
    void setNodeProber(std::function<Future<EntryProbeOutcome>(const ServerNode& node)> probe);

    // --- start-up -----------------------------------------------------------------------
    bool versionSignalSubscribed() const;
    // Subscribes onVersionHeader to the version signal; later calls do nothing.
    void subscribeVersionSignal();
    // Starts the restore of the cached snapshot for the current scope, or joins the one in
    // flight; ready at once when it is done. Never fails.
    Future<void> ensureCacheRestored();
    // Forgets the account's set, lanes, reports and hints and deletes the cached record.
    Future<void> clearOnLogout();

    // --- scope and snapshot ----------------------------------------------------------------
    void checkScope();
    bool isScopeCurrent(int scopeGeneration, const std::optional<QString>& scope);
    // Whether the tenant's provider selection reads the pool on generation 3: the operation,
    // or without one "entry.pool" or "entry.pool.page".
    bool poolEnabled(const std::optional<QString>& operation = std::nullopt) const;
    bool probeReportsEnabled() const;
    // The held snapshot while the scope is set, the pool enabled and it is at most 7 days old.
    std::optional<EntryPoolSnapshot> usableSnapshot(std::optional<qint64> nowMs = std::nullopt);
    // The usable snapshot's version when its lanes schema is current, else the empty text.
    QString knownVersion();
    void applySnapshot(const EntryPoolSnapshot& snapshot);
    // A refreshed set becomes the pool's: applied to the runtime state, the old one freed off
    // the main thread; with reprobeRequested every tracker's failback backoff restarts.
    void installSnapshot(EntryPoolSnapshot snapshot, bool reprobeRequested);
    // With requested set, every tracker's failback backoff restarts.
    void reprobe(bool requested);
    // Runs operation after the previously queued storage operation, whatever its result; a
    // failure is logged "[EntryPool] cache operation failed: ...". Ready when it has run.
    Future<void> enqueueCacheOp(std::function<QCoro::Task<void>()> operation);

    // --- probe reports -----------------------------------------------------------------------
    // Queued for the service; the oldest go beyond 64.
    void addProbeReport(const EntryProbeReport& report);
    const QList<EntryProbeReport>& probeReports() const { return m_probeReports; }
    QList<EntryProbeReport> takeProbeReports() { return std::exchange(m_probeReports, {}); }

    // --- the parts' operations, under the pool's name ------------------------------------------
    void onVersionHeader(const QString& version) { m_refresh.onVersionHeader(version); }
    Future<bool> recheck(const QString& reason) { return m_refresh.recheck(reason); }
    Future<void> recheckForSubscription() { return m_refresh.recheckForSubscription(); }
    Future<EntryNetworkRecheckResult> networkRecheck(bool manual, std::optional<bool> tunnelActive = std::nullopt)
    {
        return m_refresh.networkRecheck(manual, tunnelActive);
    }
    void setTunnelActive(bool active) { m_refresh.setTunnelActive(active); }
    bool tunnelActive() const { return m_refresh.tunnelActive(); }
    Future<void> reportProbes() { return m_refresh.reportProbes(); }
    const std::optional<EntryNetworkRecheckResult>& outcome() const { return m_refresh.outcome(); }
    bool busy() const { return m_refresh.busy(); }
    bool recheckInFlight() const { return m_refresh.recheckInFlight(); }

    void onAppResumed() { m_triggers.onAppResumed(); }
    void onAppPaused() { m_triggers.onAppPaused(); }
    void onNetworkChanged() { m_triggers.onNetworkChanged(); }
    Future<void> dismissNetworkHint() { return m_triggers.dismissNetworkHint(); }
    const std::optional<EntryNetworkHint>& hint() const { return m_triggers.hint(); }

    std::optional<QString> entryForNode(const ServerNode& node) { return m_selection.entryForNode(node); }
    Future<ServerNode> resolveNodeEndpoint(ServerNode node) { return m_selection.resolveNodeEndpoint(std::move(node)); }
    Future<ServerNode> resolveLatencyEndpoint(ServerNode node) { return m_selection.resolveLatencyEndpoint(std::move(node)); }
    std::optional<EntryCandidate> reportEntryFailure(const ServerNode& node, const std::optional<QString>& coreVersion,
        const std::optional<ServerNode>& dialed, const QString& reason, const std::optional<QString>& mode,
        const EntryFailureFacts& facts = {})
    {
        return m_selection.reportEntryFailure(node, coreVersion, dialed, reason, mode, facts);
    }
    void noteEngaged(const ServerNode& node, const ServerNode& dialed) { m_selection.noteEngaged(node, dialed); }
    void forgetPool(const QString& poolId) { m_selection.forgetPool(poolId); }
    std::optional<EntryCandidate> markLaneEntryFailed(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind lane)
    {
        return m_selection.markLaneEntryFailed(node, laneNode, lane);
    }
    bool isLaneExhausted(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind lane)
    {
        return m_selection.isLaneExhausted(node, laneNode, lane);
    }
    void restoreLaneEntry(const ServerNode& node, const ServerNode& laneNode, EntryLaneKind lane)
    {
        m_selection.restoreLaneEntry(node, laneNode, lane);
    }
    void noteEngagedPublicLane(const ServerNode& node, const ServerNode& publicLaneNode)
    {
        m_selection.noteEngagedPublicLane(node, publicLaneNode);
    }
    bool isPoolSplit(const std::optional<QString>& poolId) const { return m_selection.isPoolSplit(poolId); }
    const QSet<QString>& lanePools() const { return m_selection.lanePools(); }

    Future<bool> connectPreflight(bool tunnelActive) { return m_connect.connectPreflight(tunnelActive); }
    Future<EntryFailbackResult> probeFailback(ServerNode node, QSet<QString> excluded = {}, std::set<EntryLaneKind> planned = {})
    {
        return m_connect.probeFailback(std::move(node), std::move(excluded), std::move(planned));
    }

    EntryPoolSplitState planPoolSplit(const ServerNode& node) { return m_split.planPoolSplit(node); }
    bool activateLaneSplit(const ServerNode& requestedNode, const ServerNode& dedicatedNode, const ServerNode& publicNode)
    {
        return m_split.activateLaneSplit(requestedNode, dedicatedNode, publicNode);
    }

    // --- state ---------------------------------------------------------------------------
    const std::optional<QString>& scope() const { return m_scope; }
    int scopeGeneration() const { return m_scopeGeneration; }
    bool cacheRestored() const { return m_cacheRestored; }
    const std::optional<EntryPoolSnapshot>& snapshot() const { return m_snapshot; }
    const EntryPoolState& state() const { return m_state; }
    EntryPoolState& mutableState() { return m_state; }
    EntryPoolObservable* observable() const { return m_observable.get(); }

    // --- for the parts -------------------------------------------------------------------
    const Dependencies& dependencies() const { return m_deps; }
    // The context of the pool's timers and connections: they end with the pool.
    QObject* context() const { return m_context.get(); }
    qint64 nowMs() const;
    Clock& clock() const;
    WorkerExecutor& workers() const;
    void log(const QString& text) const;
    // The panel's hint, outcome or busy flag changed.
    void notify();
    // Frees value on a worker: a set of thousands of entries or a page cache of megabytes.
    template <typename T> void releaseOffThread(T value)
    {
        (void)workers().run([held = std::make_shared<T>(std::move(value))]() mutable { held.reset(); });
    }

private:
    void resetState();
    QCoro::Task<void> restoreCache();
    void queueRecordDeletion(std::optional<int> scopeGeneration, std::optional<QString> scope);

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

    std::optional<EntryPoolSnapshot> m_snapshot;
    EntryPoolState m_state;
    QList<EntryProbeReport> m_probeReports;

    bool m_cacheRestored = false;
    std::optional<Future<void>> m_restoreInFlight;
    quint64 m_restoreSerial = 0;
    SerialLock m_cacheChain;

    // Built last: they reach the state above through the pool.
    EntryPoolRefresh m_refresh;
    EntryPoolTriggers m_triggers;
    EntryPoolSelection m_selection;
    EntryPoolConnect m_connect;
    EntryPoolSplit m_split;
};
