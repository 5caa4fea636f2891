#pragma once

// What the service API client uses of secure storage: named values (sealed for protected
// names), JSON values, the identity slots and the pieces their compare-and-commit is built
// from. The process-wide implementation forwards to the secure storage service; tests use a
// fake, or forwardingTo() over a service of their own.
//
// Threads: main thread. Every asynchronous call resumes on the main thread.

#include "app/platform/preferences_store.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/storage/secure/secure_storage_types.h"
#include "app/transport/transport_secure_store.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class SecureStorageService;

// Readiness, named texts and JSON values are transport's part too (TransportSecureStore).
class SecureStorageAccess : public TransportSecureStore {
public:
    // The secure storage service of the process.
    static SecureStorageAccess& production();
    // Forwards every call to service, which must outlive the answer.
    static std::unique_ptr<SecureStorageAccess> forwardingTo(SecureStorageService& service);

    virtual QCoro::Task<void> write(QString name, QString value) = 0;
    virtual QCoro::Task<void> remove(QString name) = 0;

    // Identity slots ("secure_" + slot in the preferences file).
    virtual QCoro::Task<std::optional<Json>> readIdentitySlot(QString slot) = 0;
    virtual QCoro::Task<bool> awaitReadyFor(QString name) = 0;
    // The preferences file the store sits on; identity commits write the sealed text there.
    virtual PreferencesStore& preferences() = 0;
    // Sealed text of jsonText for the stored name under the current write key; throws
    // SecureStorageStateError ("secure storage has no write key", "secure storage seal gate closed").
    virtual QString seal(const QString& jsonText, const QString& storedName) = 0;
    // Opens a raw stored value with any known key; none when it is no text, does not open or
    // is no JSON object.
    virtual std::optional<Json> decryptJson(const PreferenceValue& raw, const QString& storedName) = 0;
    // Re-reads the preferences file and clears the stale mark of the identity slots; throws
    // "identity storage reload failed" (the slots are then marked stale).
    virtual QCoro::Task<void> reloadIdentityStorage() = 0;
    // Whether a failed reload or background write left the identity slots marked stale.
    virtual bool identitySlotsStale() const = 0;
    virtual QCoro::Task<void> markQuarantineSuperseded(QString slot) = 0;
    virtual QCoro::Task<void> syncLogoutRevocationFlag(std::optional<Json> authOperations) = 0;
    // Runs action inside the store's write queue, after every earlier holder has finished.
    virtual Future<void> runInWriteQueue(std::function<QCoro::Task<void>()> action) = 0;
    // Counts a storage diagnostic note; true on its first occurrence.
    virtual bool note(const QString& text) = 0;

    // --- key mode, tags, diagnostics and kept values (the device identifier's needs) ---------
    // Each has a default for a store without key modes, kept values or an outbox.

    // How the store holds its key in this run ("legacy_full", "legacy_waived", ...); none
    // before the key state is settled.
    virtual std::optional<QString> keyModeDetail() const { return std::nullopt; }
    // Tells a missing value from one that is present but does not open. Throws when the
    // store is not ready for the name.
    virtual QCoro::Task<SecureReadResult> readProtected(QString name);
    // The key that tags values in diagnostics; none while the store has no master key.
    virtual std::optional<QByteArray> diagTagKey() const { return std::nullopt; }
    // A plain bookkeeping preference, written inside the write queue; never fails.
    virtual QCoro::Task<void> writeMeta(QString key, QString text);
    // Queues one storage diagnostic event; never fails.
    virtual void reportDiagnostic(const QString& kind, const Json& fields) { (void)kind, (void)fields; }
    // One error-journal line naming an identity slot, an action and its reason.
    virtual void journalIdentityAction(const QString& slot, const QString& action, const QString& reason)
    {
        (void)slot, (void)action, (void)reason;
    }
    // Keeps the stored raw value of a protected name aside in its quarantine record (the
    // value itself stays).
    virtual QCoro::Task<BackupWrite> backupValue(QString name, Json raw, QString reason);
    // One restoration pass with every candidate key over the kept value of a protected name
    // or identity slot whose entry is gone; the restored text (an identity slot's as compact
    // JSON), written back, or none.
    virtual QCoro::Task<std::optional<QString>> restoreKeptValue(QString name);
    // Moves an identity slot's stored raw into its quarantine record and removes the slot;
    // false when the stored value changed meanwhile (nothing moved). A failed move is
    // reported by the store and answers true: callers confirm the move themselves.
    virtual QCoro::Task<bool> quarantineIdentitySlot(QString slot, Json raw, QString reason);
    // Records that this installation gives up its hardware-bound identity and unlocks the
    // store without it; true when the store is unlocked afterwards.
    virtual QCoro::Task<bool> waiveDeviceIdentity();
};
