#pragma once

// The five identity journals kept in secure storage. A damaged journal must never lose a
// pending operation silently: a read quarantines what cannot be used (repairing it where
// the journal check can), restores a missing journal from its quarantine record, merges
// quarantined copies of the mutation journal back into the live one, and keeps the
// logout-revocation marker in step with the auth operations journal.
//
// Every commit re-reads the preferences inside the store's write lock and backs off when
// another writer changed the slot first ("changed"); a read then starts over, at most
// three passes in all. A transient decryption failure never quarantines.
//
// Threads: main thread only.

#include "app/runtime/json.h"
#include "app/storage/secure/quarantine_records.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <optional>

class SecureStoreCore;
class StorageKeyState;
class StorageQuarantine;

// A journal, none, or the news that the slot changed meanwhile (read again).
struct IdentitySlotAnswer {
    std::optional<Json> value;
    bool changed = false;

    static IdentitySlotAnswer changedSlot() { return { std::nullopt, true }; }
};

class IdentitySlotStore {
public:
    static constexpr char kLogoutMarkerKey[] = "storage_meta_v1_logout_revocation_pending";

    IdentitySlotStore(SecureStoreCore& core, StorageKeyState& keyState, StorageQuarantine& quarantine);

    // Fails with an argument error "invalid identity storage slot" for other names, and with
    // "identity storage not ready" when the value may open later.
    QCoro::Task<std::optional<Json>> readIdentitySlot(QString slot);
    // The stored member, read inside the write lock (reloading first when the slots are stale).
    QCoro::Task<std::optional<Json>> readRawLocked(QString slot);
    // Keeps raw aside and removes it (or stores repaired in its place). With reset the
    // record is closed for good and a failed step throws "local identity reset incomplete".
    QCoro::Task<IdentitySlotAnswer> quarantineIdentitySlot(QString slot, Json raw, QString reason,
        std::optional<Json> repaired = std::nullopt, bool reset = false, QStringList triedLabels = {}, bool merge = true);
    QCoro::Task<IdentitySlotAnswer> restoreIdentitySlot(QString slot, bool fullPass, bool allowDerive = true);
    // The live mutation journal with the quarantined operations of the last 7 days merged in.
    QCoro::Task<IdentitySlotAnswer> recoverMutationJournal(std::optional<Json> current, std::optional<Json> raw, bool deep);
    // Sets the marker while the auth operations hold an "auth.logout", removes it otherwise.
    // Fails with "logout pending marker commit failed" when it cannot be set.
    QCoro::Task<void> syncLogoutRevocationFlag(std::optional<Json> authOperations);
    // Reloads the preferences and clears the stale marks; a failed reload marks every slot
    // stale and fails with "identity storage reload failed". Call with the write lock held.
    QCoro::Task<void> reloadIdentityStorage();
    bool logoutRevocationPending() const;
    void journalIdentityAction(const QString& slot, const QString& action, const QString& reason) const;

    // The post-ready pass: restores missing slots and names from their records.
    QCoro::Task<void> restoreIdentityState();

private:
    SecureStoreCore& m_core;
    StorageKeyState& m_keyState;
    StorageQuarantine& m_quarantine;
};
