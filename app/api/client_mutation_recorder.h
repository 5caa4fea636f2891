#pragma once

// Records an effect mutation before it is sent, and removes the record once the service
// confirms the operation: a request repeated after a failure or a restart finds its record by
// fingerprint and goes out again with the same operation identifier and creation time.
//
// Main thread.

#include "app/api/client_mutation_journal.h"
#include "app/api/client_mutation_routes.h"

#include <qcoro/qcorotask.h>

class ClientMutationRecorder {
public:
    static constexpr int maxUnresolved = 64;

    ClientMutationRecorder(SecureStorageAccess& storage, QString tenant, QString device);

    // The stored record, or the unresolved one of the same request.
    QCoro::Task<PendingClientMutation> prepare(QString owner, QString tenant, QByteArray key, QString keyId, QString token,
        ClientMutationRouteSpec row, QString device, Json params);
    QCoro::Task<void> clearIfCompleted(PendingClientMutation record);

private:
    ClientMutationJournal m_journal;
};
