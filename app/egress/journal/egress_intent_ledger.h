#pragma once

// The intent ledger file seen from the main thread. Mutations of one file, from any number of
// ledger objects, run strictly one after another in call order; a failed one does not hold up the
// next. Reads wait for this object's own mutations.
//
// Threads: main thread. Copies share one mutation chain.

#include "app/egress/journal/egress_intent.h"
#include "app/runtime/future.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

class EgressJournalClient;

class EgressIntentLedger {
public:
    // client: the process's client unless given; it must outlive the ledger.
    explicit EgressIntentLedger(QString intentFilePath, EgressJournalClient* client = nullptr);

    const QString& path() const;

    Future<QList<EgressIntent>> readAll() const;
    // Adds a pending intent; refuses a duplicate operation id and a full ledger.
    Future<void> writeNew(const EgressIntent& intent) const;
    // Replaces the entry with expectedOperationId by intent, in its place.
    Future<void> replace(const EgressIntent& intent, const QString& expectedOperationId) const;
    // Removes exactly this entry; the file goes with the last one.
    Future<void> remove(const EgressIntent& intent) const;
    // The one intent with the id, nothing when none; two are EgressJournalFormatError.
    Future<std::optional<EgressIntent>> findByOperationId(const QString& operationId) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
