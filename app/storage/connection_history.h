#pragma once

// The connections the user made, newest first, at most 80; kept in the preferences as one
// JSON array and mirrored in memory.

#include "app/runtime/future.h"
#include "app/storage/connection_history_entry.h"

#include <QList>

class SettingsHost;

class ConnectionHistory {
public:
    explicit ConnectionHistory(SettingsHost& host);

    QList<ConnectionHistoryEntry> entries() const { return m_entries; }

    // Reads the stored array; records that do not parse are skipped. Needs the store.
    void load();

    // Each resolves to whether the store persisted the change, then notifies.
    Future<bool> add(const ConnectionHistoryEntry& entry);
    Future<bool> removeAt(int index); // an index outside the list changes nothing
    Future<bool> clear();
    // Writes the entries as they are; does not notify.
    Future<bool> save();

private:
    Future<bool> saveAndNotify();

    SettingsHost& m_host;
    QList<ConnectionHistoryEntry> m_entries;
};
