#pragma once

// The selected-node file seen from the main thread. Not queued here: the worker's file lock
// orders these requests.
//
// Threads: main thread.

#include "app/egress/journal/egress_intent.h"
#include "app/runtime/future.h"

#include <QString>

#include <optional>

class EgressJournalClient;

class SelectedNodeStore {
public:
    // client: the process's client unless given; it must outlive the store.
    explicit SelectedNodeStore(QString selectedNodeFilePath, EgressJournalClient* client = nullptr);

    const QString& path() const { return m_path; }

    Future<std::optional<SelectedNodeRecord>> read() const;
    Future<void> write(const SelectedNodeRecord& record) const;
    // Removes the file only when it still holds this record; otherwise EgressJournalStateError
    // "selected-node record changed before removal".
    Future<void> remove(const SelectedNodeRecord& record) const;

private:
    QString m_path;
    EgressJournalClient* m_client;
};
