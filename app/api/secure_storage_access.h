#pragma once

// What the service API client uses of secure storage: named values (sealed for protected
// names), JSON values, the identity slots and the pieces their compare-and-commit is built
// from. The process-wide implementation is the secure storage service; tests use a fake.
//
// Threads: main thread. Every asynchronous call resumes on the main thread.

#include "app/platform/preferences_store.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

class SecureStorageAccess {
public:
    virtual ~SecureStorageAccess() = default;

    // The secure storage service of the process.
    static SecureStorageAccess& production();

    // Completes once the store can be used; fails when it cannot.
    virtual QCoro::Task<void> ready() = 0;

    virtual QCoro::Task<std::optional<QString>> read(QString name) = 0;
    virtual QCoro::Task<void> write(QString name, QString value) = 0;
    // None when absent, unreadable, not JSON or not an object.
    virtual QCoro::Task<std::optional<Json>> readJson(QString name) = 0;
    virtual QCoro::Task<void> writeJson(QString name, Json object) = 0;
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
};
