#pragma once

// The entry pool: the service's candidate set of entry addresses for the signed-in account
// on the current tenant, its runtime member lists, and the encrypted cache that keeps the
// set across restarts ("entry_pool_snapshot": {"scope", "snapshot"}). Everything is keyed by
// the account scope; a change of account, tenant or session generation resets the state and
// the cache is restored again for the new scope.
//
// Asynchronous results count only while the generations captured at their start hold; a
// stale result is dropped. Storage operations run one after another on the cache chain,
// and their failures are logged, never passed to callers.
//
// Threads: main thread only. The process-wide instance lives until exit.

#include "app/egress/entry_pool_snapshot.h"
#include "app/egress/entry_pool_state.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/runtime/serial_lock.h"

#include <qcoro/qcorotask.h>

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class EntryPoolVersionSignal;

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
        std::function<Future<void>(const QString& name)> remove;
        // EntryLanes.record (code, pool, persist).
        EntryLaneRecorder recordLane;
    };

    static EntryPool& instance();
    explicit EntryPool(Dependencies dependencies);
    ~EntryPool();
    EntryPool(const EntryPool&) = delete;
    EntryPool& operator=(const EntryPool&) = delete;

    // --- start-up -----------------------------------------------------------------------
    bool versionSignalSubscribed() const;
    // Subscribes onVersionHeader to the version signal; later calls do nothing.
    void subscribeVersionSignal();
    // Starts the restore of the cached snapshot for the current scope, or joins the one in
    // flight; ready at once when it is done. Never fails.
    Future<void> ensureCacheRestored();

    // --- version signal -------------------------------------------------------------------
    // A version other than the known one means a newer set exists; it is kept as the
    // pending hint for the refresh.
    void onVersionHeader(const QString& version);
    std::optional<QString> pendingVersionHint() const { return m_pendingVersionHint; }

    // --- scope and snapshot ----------------------------------------------------------------
    void checkScope();
    bool isScopeCurrent(int scopeGeneration, const std::optional<QString>& scope);
    // Whether the tenant's provider selection reads the pool on generation 3: the operation,
    // or without one "entry.pool" or "entry.pool.page".
    bool poolEnabled(const std::optional<QString>& operation = std::nullopt) const;
    // The held snapshot while the scope is set, the pool enabled and it is at most 7 days old.
    std::optional<EntryPoolSnapshot> usableSnapshot(std::optional<qint64> nowMs = std::nullopt);
    // The usable snapshot's version when its lanes schema is current, else the empty text.
    QString knownVersion();
    void applySnapshot(const EntryPoolSnapshot& snapshot);

    // Runs operation after the previously queued storage operation, whatever its result; a
    // failure is logged "[EntryPool] cache operation failed: ...". Ready when it has run.
    Future<void> enqueueCacheOp(std::function<QCoro::Task<void>()> operation);

    // --- state ---------------------------------------------------------------------------
    const std::optional<QString>& scope() const { return m_scope; }
    int scopeGeneration() const { return m_scopeGeneration; }
    int networkGeneration() const { return m_networkGeneration; }
    int recheckSequence() const { return m_recheckSequence; }
    bool cacheRestored() const { return m_cacheRestored; }
    const std::optional<EntryPoolSnapshot>& snapshot() const { return m_snapshot; }
    const EntryPoolState& state() const { return m_state; }

private:
    void resetState();
    QCoro::Task<void> restoreCache();
    void queueRecordDeletion(std::optional<int> scopeGeneration, std::optional<QString> scope);
    qint64 nowMs() const;

    Dependencies m_deps;
    std::unique_ptr<QObject> m_context; // ends the signal connection with the pool
    QMetaObject::Connection m_versionConnection;
    std::optional<QString> m_pendingVersionHint;

    std::optional<QString> m_scope;
    int m_cacheGeneration = -1;
    int m_scopeGeneration = 0;
    int m_networkGeneration = 0;
    int m_recheckSequence = 0;

    std::optional<EntryPoolSnapshot> m_snapshot;
    EntryPoolState m_state;

    bool m_cacheRestored = false;
    std::optional<Future<void>> m_restoreInFlight;
    quint64 m_restoreSerial = 0;
    SerialLock m_cacheChain;
};
