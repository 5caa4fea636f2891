#pragma once

// What secure storage does around protected values it cannot use: opening a stored
// envelope of any generation (and re-sealing what opened under an older key), rescuing an
// "ENCv3:" value with other host-bound keys within a derivation budget (failures
// remembered across runs in the unreadable registry), keeping an unreadable or wrongly
// typed value aside before it is overwritten, restoring a kept value once some key opens
// it, the settled bookkeeping of owner-merged values, and the pruning of old records.
//
// Every write of a record, the registry or a restored value runs under the store's write
// lock after reloading the preferences, and re-checks what it depends on; when anything
// changed it writes nothing. Reads and key derivations run outside the lock.
//
// Threads: main thread only; key derivations run on workers.

#include "app/runtime/json.h"
#include "app/storage/host_key_derivation.h"
#include "app/storage/secure/quarantine_records.h"
#include "app/storage/secure/secure_storage_types.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class SecureStoreCore;

class StorageQuarantine {
public:
    static constexpr char kRegistryKey[] = "storage_meta_v1_unreadable";
    static constexpr int kRegistryEntries = 64;
    static constexpr int kRegistryTags = 32;
    static constexpr int kTriedIds = 64;
    static constexpr int kSettledEntries = 256;

    explicit StorageQuarantine(SecureStoreCore& core);

    // --- opening ------------------------------------------------------------------------
    // Never fails: every failure is an outcome with its reason.
    QCoro::Task<DecryptOutcome> decryptStored(QString raw, QString prefKey);
    QCoro::Task<DecryptOutcome> rescueEnvelope(QString raw, QString prefKey);
    void noteEncryptedSeen(const QString& prefKey, const QString& stored);
    bool seenUnreadable(const QString& prefKey, const QString& stored) const;
    // Re-seals a value opened with an older key or format, once per stored value and run.
    void scheduleReseal(const QString& prefKey, const QString& plain, const QString& stored);

    // --- keeping values aside ---------------------------------------------------------
    // Before a protected name is overwritten: true when a backup record was written. Fails
    // with "secure storage backup failed".
    QCoro::Task<bool> backupBeforeOverwrite(QString name);
    QCoro::Task<BackupWrite> quarantineValue(QString name, Json value, QString reason, bool removeAfter, QStringList triedLabels = {});
    // Seals a copy of a wrongly typed value under "storage_field_recovery_v1_" + sha256-hex
    // of prefKey (once); the value itself stays. Fails when the copy cannot be written.
    QCoro::Task<void> archiveInvalidField(QString prefKey, Json value);
    // The stored text of a preference key; none when absent or of another type (which is
    // archived first). Fails with "protected storage field unreadable" for the names that
    // must stay readable.
    QCoro::Task<std::optional<QString>> readStoredString(QString prefKey);
    // Stamps the name's record "superseded_at" once. Call with the write lock held. Fails
    // with "secure storage backup supersede failed".
    QCoro::Task<void> markQuarantineSuperseded(QString name);

    // --- restoring ----------------------------------------------------------------------
    QCoro::Task<std::optional<RestoredValue>> openQuarantinedRaw(QString recordKey, QString prefKey, QuarantineRecords::QuarantinedRaw raw,
        bool fullPass, bool allowDerive = true, std::optional<QList<KeySlotLabel>> candidates = std::nullopt);
    // Writes a kept value of a restorable name back once some key opens it.
    QCoro::Task<std::optional<QString>> restoreUnreadable(QString name, bool fullPass, bool allowDerive = true);
    // Takes raw out of its record. Call with the write lock held.
    QCoro::Task<bool> markRestored(QString recordKey, QuarantineRecords::QuarantinedRaw raw, QString via, Json extra = Json::object());
    // Opens the kept values of an owner-merged name for its owner; writes nothing.
    QCoro::Task<void> openQuarantinedHistory(QString name);
    QCoro::Task<QList<RecoveryCandidate>> recoveryCandidates(QString name);
    QCoro::Task<SettledState> readSettledState(QString name);
    QCoro::Task<bool> settleOwnerMerged(QString name, QString settleId, qint64 watermark);

    // --- upkeep -------------------------------------------------------------------------
    // Drops raws 30 days old (never those of the plan-order fences). Fails when a reload or
    // write fails.
    QCoro::Task<void> expireRecords();
    QCoro::Task<void> pruneUnreadableRegistry();
    // Drops entries without an integer "at" or 30 days old; keeps the newest 64.
    static Json pruneRegistry(const Json& registry, qint64 now);

    std::optional<Json> record(const QString& recordKey) const;
    QuarantineRecords::StoreFacts facts();
    QStringList keyIdsOf(const QStringList& labels) const;

private:
    QCoro::Task<void> recordUnreadable(QString prefKey, QString sha16, QStringList tags);
    QCoro::Task<void> recordTriedKids(QString recordKey, QString raw, QStringList ids);
    QCoro::Task<void> reseal(QString prefKey, QString plain, QString stored);
    QCoro::Task<std::optional<QByteArray>> deriveRescueKey(RescueCandidate candidate);
    QCoro::Task<bool> accept(QString name, QString recordKey, QuarantineRecords::QuarantinedRaw raw, QString via);
    void journalDecrypt(const QString& prefKey, const QString& stage, const QString& extra = QString()) const;
    QList<QByteArray> heldKeys() const;

    SecureStoreCore& m_core;
};
