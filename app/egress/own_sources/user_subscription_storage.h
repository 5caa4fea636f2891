#pragma once

// What the personal subscription store uses of secure storage and its diagnostics. The
// production binding forwards to SecureStorageService and StorageDiagnostics; tests bring
// their own.
//
// Threads: main thread only.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/storage/secure/secure_storage_types.h"

#include <QList>
#include <QString>

class UserSubscriptionStorage {
public:
    virtual ~UserSubscriptionStorage() = default;

    // Settles the store's key state; fails with SecureStorageLockedError or
    // SecureStorageAdoptionDeferredError while protected names cannot be used.
    virtual Future<void> ready() = 0;
    virtual Future<SecureReadResult> readProtected(const QString& name) = 0;
    virtual Future<void> write(const QString& name, const QString& value) = 0;
    virtual Future<QList<RecoveryCandidate>> recoveryCandidates(const QString& name) = 0;
    virtual Future<SettledState> readSettledState(const QString& name) = 0;
    // Records in the name's backup record that key was removed at atMs.
    virtual Future<bool> noteOwnerMergedRemoval(const QString& name, const QString& key, qint64 atMs) = 0;
    virtual Future<void> pendingWrite() = 0;
    virtual bool keyModeLocked() const = 0;
    virtual Future<bool> waitUntilUnlocked(Duration bound) = 0;
    virtual Future<bool> waitForSealGate(Duration bound) = 0;
    // Queues one storage diagnostic event; never fails.
    virtual void reportDiagnostic(const QString& kind, const Json& fields) = 0;
    virtual bool note(const QString& text) = 0;

    // Over SecureStorageService::instance() and StorageDiagnostics::instance().
    static UserSubscriptionStorage& production();
};
