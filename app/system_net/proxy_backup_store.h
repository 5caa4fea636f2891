#pragma once

// The proxy backups in secure storage: a marker key that reads "1" while a backup waits,
// and one plain key per saved value (prefix + entry name; empty means the setting did not
// exist). Writing puts the values first and the marker last, so a run that ends half way
// leaves no marker and nothing to restore; restoring writes the values back, removes the
// marker and then the values.
//
// Threads: main thread.

#include "app/system_net/secure_value_store.h"

#include <qcoro/qcorotask.h>

#include <QList>

#include <functional>
#include <utility>

class ProxyBackupStore {
public:
    using JournalSink = std::function<void(const QString& category, const QString& message)>;

    struct Entry {
        QString name;
        // Runs with the saved text when it is not empty.
        std::function<QCoro::Task<void>(QString saved)> set;
        // Runs when the saved text is empty (the setting did not exist).
        std::function<QCoro::Task<void>()> clear;
    };
    struct Desktop {
        QString label; // "GNOME", "KDE"
        QString markerKey;
        QString prefix;
        QList<Entry> entries;
        // Leaves the desktop without a proxy when a restore fails half way; errors ignored.
        std::function<QCoro::Task<void>()> fallback;
    };

    explicit ProxyBackupStore(SecureValueStore& store, JournalSink journal = {});

    // True when the key reads exactly "1"; a failing read is logged and counts as no backup.
    QCoro::Task<bool> readMarker(QString key);
    // Stores the values, then the marker.
    QCoro::Task<void> store(QString markerKey, QString prefix, QList<std::pair<QString, QString>> values);
    // Restores the desktop's backup as described above; failures before the marker is gone run
    // the fallback and pass on, and leave marker and values for the next try.
    QCoro::Task<void> restore(Desktop desktop);
    // Drops a backup without restoring it (marker first).
    QCoro::Task<void> discard(Desktop desktop);

    SecureValueStore& values() { return m_store; }

private:
    QCoro::Task<void> removePayload(Desktop desktop);
    void journal(const QString& category, const QString& message) const;

    SecureValueStore& m_store;
    JournalSink m_journal;
};
