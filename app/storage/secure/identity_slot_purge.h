#pragma once

// The storage half of the local identity reset: every identity journal and last the key
// bundle is moved aside for good (its quarantine record closed with "reset_at"), each step
// re-reading the preferences inside the write lock. A slot another writer keeps changing is
// tried three times. Afterwards the time of the purge is stored as
// "storage_meta_v1_identity_reset_at".
//
// Threads: main thread only.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

class IdentitySlotStore;
class SecureStoreCore;
class StorageQuarantine;

class IdentitySlotPurge {
public:
    static constexpr int kAttemptsPerSlot = 3;

    IdentitySlotPurge(SecureStoreCore& core, IdentitySlotStore& slotStore, StorageQuarantine& quarantine);

    // The slots still stored afterwards (none when the purge was complete). Fails with
    // "local identity reset incomplete (<slot>: <step>)", also when the key bundle is left.
    QCoro::Task<QStringList> purge();

private:
    enum class Attempt { done, changed };
    QCoro::Task<Attempt> purgeOnce(QString slot);
    QCoro::Task<Attempt> closeRecordOfAbsentSlot(QString slot);
    // Reloads the identity storage (inside the write lock); false when the file was not read.
    QCoro::Task<bool> reloaded();

    SecureStoreCore& m_core;
    IdentitySlotStore& m_slots;
    StorageQuarantine& m_quarantine;
};
