#pragma once

// The pending client mutations of one tenant and device, in the identity slot
// "security_client_mutation_operations" ({"airport", "device", "operations": {fingerprint:
// record}} within the scoped record format). Undecodable operations are skipped by reads,
// kept as they are by writes, and never overwritten by a record of the same fingerprint.
//
// Main thread. Every store and remove of the process, with its read-back, is one unit of the
// journal chain.

#include "app/api/pending_client_mutation.h"

#include <qcoro/qcorotask.h>

#include <QMap>
#include <QSet>

class SecureStorageAccess;

class ClientMutationJournal {
public:
    ClientMutationJournal(SecureStorageAccess& storage, QString tenant, QString device);

    QCoro::Task<QMap<QString, PendingClientMutation>> readAll();
    // The record stored (or the one already held under its fingerprint).
    QCoro::Task<PendingClientMutation> store(PendingClientMutation record);
    QCoro::Task<void> remove(PendingClientMutation record);

private:
    struct Read {
        QMap<QString, PendingClientMutation> records;
        QSet<QString> undecodable;
    };
    QCoro::Task<Read> read();
    Read decodeRecord(const std::optional<Json>& record) const;

    SecureStorageAccess& m_storage;
    QString m_tenant;
    QString m_device;
};
