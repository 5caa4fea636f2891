#pragma once

// The application's store for secrets and for state that must survive restarts and must
// not be readable by other programs. Every value is one entry of the preferences file under
// "secure_" + name; the 41 protected names (ProtectedNames) are always written sealed as
// "ENCv3:" envelopes under a per-entry sub-key of the host-bound master key, every other
// name as plain text.
//
// Every public operation first waits for readiness of its name (the key state below).
// While the store is locked, protected names fail with SecureStorageLockedError, except the
// droppable caches, whose reads answer none and whose writes and deletes are dropped.
// Changes of the preferences file happen only inside the one write lock; sealing happens
// before the lock is taken, so a failing seal leaves the stored value unchanged. A change
// that does not reach the disk fails the call and the cached copy is reloaded from the file.
//
// Threads: main thread only. The process-wide instance lives until exit; its parts are
// destroyed in reverse order of construction (the core last).

#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/storage/secure/identity_slot_store.h"
#include "app/storage/secure/secure_storage_types.h"
#include "app/storage/secure/secure_store_core.h"
#include "app/storage/secure/storage_key_mode.h"

#include <qcoro/qcorotask.h>

#include <memory>

class EncryptionMigration;
class IdentitySlotPurge;
class InstallSaltLoader;
class StorageDiagnosticOutbox;
class StorageKeyState;
class StorageQuarantine;

class SecureStorageService {
public:
    using Dependencies = SecureStoreCore::Dependencies;

    explicit SecureStorageService(Dependencies dependencies);
    ~SecureStorageService();
    SecureStorageService(const SecureStorageService&) = delete;
    SecureStorageService& operator=(const SecureStorageService&) = delete;

    // Over the process's preferences file, the machine id and the settings' passphrase.
    // The first call also hands the error journal its key store.
    static SecureStorageService& instance();

    // --- start-up -------------------------------------------------------------------------
    // What the start-up stage waits for: the key state of this run is settled (also when it
    // ends locked). The stage then starts ready() without waiting for it.
    Future<void> initializeKeyState();
    // Memo of the readiness (key state, metadata, the one-time migration); a failure drops
    // the memo. Fails with SecureStorageLockedError or "secure storage key state unstable".
    Future<void> ready();
    Future<bool> awaitReadyFor(const QString& name);
    Future<bool> waitUntilUnlocked(Duration timeout);
    Future<bool> waitForSealGate(Duration timeout);
    Future<bool> retryUnlock();
    Future<bool> unlockAfterChange();
    Future<bool> waiveDeviceIdentity();
    // Completes when the post-ready housekeeping has finished (its failure ignored).
    Future<void> pendingWrite() const;

    // --- entries ----------------------------------------------------------------------------
    Future<std::optional<QString>> read(const QString& name);
    // read, then standard base64; a value that does not decode gives none.
    Future<std::optional<QByteArray>> readBytes(const QString& name);
    // read, then JSON; none unless it is a JSON object.
    Future<std::optional<Json>> readJson(const QString& name);
    // Fails with the readiness error, "secure storage backup failed", "secure storage has
    // no write key", "secure storage backup supersede failed" or "secure storage write
    // failed"; nothing is written then.
    Future<void> write(const QString& name, const QString& value);
    Future<void> writeJson(const QString& name, const Json& object);
    Future<void> writeBytes(const QString& name, const QByteArray& bytes);
    // True when the entry is gone; false when a locked store dropped the delete of a cache.
    Future<bool> remove(const QString& name);
    // Whether the entry exists, whatever its value.
    Future<bool> containsKey(const QString& name);
    // Tells a missing value (absent) from one that is present but cannot be used
    // (unreadable); fails with "secure storage not ready" when it may open later.
    Future<SecureReadResult> readProtected(const QString& name);
    Future<std::optional<QString>> readStoredString(const QString& prefKey);
    // Opens a stored text with any key the store holds; none for anything that is not a
    // JSON object. Never fails.
    std::optional<Json> decryptJson(const Json& stored, const QString& prefKey) const;
    QString seal(const QString& value, const QString& prefKey) const;
    Future<DecryptOutcome> decryptStored(const QString& raw, const QString& prefKey);

    // --- identity slots and quarantine -----------------------------------------------------
    Future<std::optional<Json>> readIdentitySlot(const QString& slot);
    Future<IdentitySlotAnswer> quarantineIdentitySlot(const QString& slot, const Json& raw, const QString& reason,
        const std::optional<Json>& repaired = std::nullopt, bool reset = false, const QStringList& triedLabels = {}, bool merge = true);
    Future<void> syncLogoutRevocationFlag(const std::optional<Json>& authOperations);
    // Call with the write lock held (writeLock()).
    Future<void> reloadIdentityStorage();
    Future<void> markQuarantineSuperseded(const QString& name);
    bool logoutRevocationPending() const;
    // The local identity reset's purge of every identity slot; answers the slots left.
    Future<QStringList> purgeIdentitySlots();
    Future<bool> settleOwnerMerged(const QString& name, const QString& settleId, qint64 watermark);
    Future<SettledState> readSettledState(const QString& name);
    Future<QList<RecoveryCandidate>> recoveryCandidates(const QString& name);
    // Keeps the stored raw of a protected name aside in its quarantine record; the entry stays.
    Future<BackupWrite> backupValue(const QString& name, const Json& raw, const QString& reason);
    // A full restoration pass over the kept value of a protected name or identity slot whose
    // entry is gone: the value written back (an identity slot's as compact JSON), or none.
    Future<std::optional<QString>> restoreKeptValue(const QString& name);

    // --- diagnostics ------------------------------------------------------------------------
    // One error-journal line "slot=... action=... reason=... mode=... kr=..." under
    // "secure_storage.identity".
    void journalIdentityAction(const QString& slot, const QString& action, const QString& reason) const
    {
        m_identity->journalIdentityAction(slot, action, reason);
    }
    Future<bool> reportDiagnostic(const QString& reason, const Json& fields = Json::object());
    Future<void> flushDiagnosticOutbox();
    QList<Json> readDiagnosticOutbox() const;
    QString launchId() const { return m_core->launchId(); }

    // --- state ------------------------------------------------------------------------------
    StorageKeyMode mode() const { return m_core->keys().mode; }
    std::optional<QString> keySource() const { return m_core->keys().keySource; }
    QString lockDetail() const { return m_core->keys().lockDetail; }
    QString saltStatus() const { return m_core->keys().saltStatus; }
    // The install salt: a copy when the key is chosen, else the stored salt when valid.
    std::optional<QByteArray> installSaltBytes() const;
    // The write lock that serialises every change of the preferences file.
    AsyncLock& writeLock() { return m_core->writeLock(); }
    std::shared_ptr<PreferencesStore> preferences() const { return m_core->prefs(); }
    SecureStoreCore& core() { return *m_core; }

private:
    QCoro::Task<std::optional<QString>> readTask(QString name);
    QCoro::Task<void> writeTask(QString name, QString value);
    QCoro::Task<bool> removeTask(QString name);
    QCoro::Task<SecureReadResult> readProtectedTask(QString name);
    QCoro::Task<void> noteLockedWriteDropped(QString name);
    QCoro::Task<void> postReadyHousekeeping();
    // The one-time move of the stored entries to the current encryption (EncryptionMigration).
    QCoro::Task<void> migrateEncryptionV8();

    std::unique_ptr<SecureStoreCore> m_core;
    std::unique_ptr<StorageDiagnosticOutbox> m_outbox;
    std::unique_ptr<InstallSaltLoader> m_salt;
    std::unique_ptr<StorageKeyState> m_keyState;
    std::unique_ptr<StorageQuarantine> m_quarantine;
    std::unique_ptr<IdentitySlotStore> m_identity;
    std::unique_ptr<EncryptionMigration> m_migration;
    std::unique_ptr<IdentitySlotPurge> m_purge;
};

// The process-wide instance's read and delete.
Future<std::optional<QString>> secureStorageRead(const QString& name);
Future<bool> secureStorageDelete(const QString& name);
Future<bool> secureStorageReport(const QString& reason, const Json& fields = Json::object());
