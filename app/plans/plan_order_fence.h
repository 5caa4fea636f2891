#pragma once

// The durable store of unresolved plan order submissions: at most one fence per (tenant,
// account, plan) key, kept in the protected secure-storage value
// "payment_plan_order_submission_fences" as {"version": 1, "records": {key: record}}. Every
// operation runs in the store's serial section, so reads, merges and writes of the document
// never interleave. Fences lost with a damaged stored value come back from the storage's
// backup (merge-restore), except those a clear has settled since.
//
// Lock order: this store's serial section first, then the storage's write lock inside it.
//
// Threads: main thread only. The process-wide instance lives until exit.

#include "app/plans/plan_order_fence_record.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/storage/secure/async_lock.h"
#include "app/storage/secure/secure_storage_types.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class PlanOrderFence {
public:
    using FenceMap = QMap<QString, PlanOrderFenceRecord>;

    // What the store uses of secure storage; instance() binds the process's store.
    struct Storage {
        // Completes when the store is ready and its background write, if any, has finished.
        std::function<Future<void>()> waitReady;
        std::function<Future<SecureReadResult>(const QString& name)> readProtected;
        std::function<Future<void>(const QString& name, const Json& object)> writeJson;
        std::function<Future<void>(const QString& name)> remove;
        std::function<Future<QList<RecoveryCandidate>>(const QString& name)> recoveryCandidates;
        std::function<Future<SettledState>(const QString& name)> readSettledState;
        // Keeps the stored raw value aside in the name's quarantine record with the reason;
        // true when the record was written.
        std::function<Future<bool>(const QString& name, const QString& reason)> backupProtectedValue;
        std::function<void(const QString& kind, const Json& fields)> reportDiagnostic;
        // SecureStorageService.settleOwnerMergedValue (name, entry id, generation): false when
        // the name has no active quarantine record.
        std::function<Future<bool>(const QString& name, const QString& entryId, qint64 generation)> settleOwnerMergedValue;
        // Milliseconds since the Unix epoch.
        std::function<qint64()> nowMs;
    };

    // Who a fence is for: the tenant, the account (uuid, else e-mail) and the plan.
    struct Scope {
        QString airportScope;
        QString accountScope;
        qint64 planId = 0;
    };

    struct ParsedDocument {
        std::optional<FenceMap> records; // none: the document is invalid
        bool newerSchemaUnreadable = false;
    };

    struct ParsedBackup {
        std::vector<std::pair<QString, PlanOrderFenceRecord>> records; // in the backup's order
        bool complete = true; // false when a newer schema's entry was skipped
    };

    enum class StoredStatus { absent, unreadable, value };
    struct Stored {
        StoredStatus status = StoredStatus::absent;
        Json document; // an object, only with status value
    };

    static PlanOrderFence& instance();
    explicit PlanOrderFence(Storage storage);
    PlanOrderFence(const PlanOrderFence&) = delete;
    PlanOrderFence& operator=(const PlanOrderFence&) = delete;

    // Starts backgroundMergeRestore without waiting for it.
    void mergeRestoreInBackground();
    // Brings fences back from the storage's backup once the store is ready; never fails
    // (a failure is logged "[PlanOrderFence] Background merge-restore skipped: ...").
    Future<void> backgroundMergeRestore();

    // The current fence map: the stored document (a damaged one is kept aside and replaced
    // by an empty map), then merge-restore over it. Call inside runSerial. Fails with
    // PlanOrderFenceFormatError for a newer schema's unreadable document and with
    // PlanOrderFenceStateError when a damaged document could not be kept aside.
    QCoro::Task<FenceMap> load();
    // Writes the map, or deletes the stored value when it is empty. Call inside runSerial.
    QCoro::Task<void> save(FenceMap fences);

    // Runs operation in the serial section and passes on its result or error.
    template <typename T> QCoro::Task<T> runSerial(std::function<QCoro::Task<T>()> operation)
    {
        co_return co_await m_lock.run([&operation]() { return operation(); });
    }
    bool serialSectionHeld() const { return m_lock.isHeld(); }

    // --- operations (each loads the map afresh inside the serial section) -------------------
    // The SHA-256 hex of the compact JSON [airport, account (lower-cased), planId], both scopes
    // trimmed. ArgumentError "airport scope" or "account scope" for an empty, longer than 512
    // or control-character scope, "planId" for a plan id not above 0.
    static QString scopeKey(const Scope& scope);
    // The unresolved fence of the scope, or none.
    QCoro::Task<std::optional<PlanOrderFenceRecord>> lookup(Scope scope);
    // Writes the order number (trimmed, 1 to 512 characters without control characters, else
    // ArgumentError "order id") into the fence of the attempt; PlanOrderFenceMismatch when the
    // scope holds no fence or another attempt's.
    QCoro::Task<PlanOrderFenceRecord> recordOrderId(Scope scope, QString attemptId, QString orderId);
    // Settles the fence in the storage's backup, then removes it: true when removed, false
    // when the scope holds none; PlanOrderFenceMismatch for another attempt's fence.
    QCoro::Task<bool> clear(Scope scope, QString attemptId);
    // Stores the record under the key: PlanOrderFenceConflict carrying the fence already held
    // there; PlanOrderFenceStateError "too many unresolved plan order submissions" at 256.
    QCoro::Task<PlanOrderFenceRecord> arm(QString key, PlanOrderFenceRecord record);

    // --- readers -----------------------------------------------------------------------
    // None unless every entry is a 64-digit lower-case hex key with a valid record (at most 256).
    static std::optional<FenceMap> readRecords(const Json& value);
    static ParsedDocument parseDocument(const Json& document);
    static std::optional<ParsedBackup> parseBackup(const QString& text);
    QCoro::Task<Stored> readStored();

private:
    QCoro::Task<FenceMap> readDocument();
    // Always inside the serial section; adds the restorable backed-up fences to current.
    QCoro::Task<void> mergeRestore(FenceMap& current);
    QCoro::Task<void> backgroundMergeRestoreTask();
    QCoro::Task<std::optional<PlanOrderFenceRecord>> lookupLocked(QString key);
    QCoro::Task<PlanOrderFenceRecord> recordLocked(QString key, QString attemptId, QString orderId);
    QCoro::Task<bool> clearLocked(QString key, QString attemptId);
    QCoro::Task<PlanOrderFenceRecord> armLocked(QString key, PlanOrderFenceRecord record);

    Storage m_storage;
    AsyncLock m_lock;
};
