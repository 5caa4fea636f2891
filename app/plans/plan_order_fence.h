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

    Storage m_storage;
    AsyncLock m_lock;
};
