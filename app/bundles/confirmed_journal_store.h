#pragma once

// The confirmed bundle journal on disk: one file per account scope, "<scope digest>.json" in
// the directory "bundle_runtime_confirmed", holding {"version": 1, "envelopes": [...]} with at
// most 32 envelopes and 5 MiB of text. A write replaces the file through a temporary file that
// is flushed, synced, read back and renamed over it, then syncs the directory, so a power cut
// leaves the old journal or the new one, never a part or nothing. Writes run to completion one
// at a time on the main thread, so two writers never interleave their renames.
//
// Threads: main thread.

#include "app/runtime/json.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class ConfirmedJournalStore {
public:
    static constexpr int kMaxEnvelopes = 32;
    static constexpr qint64 kMaxBytes = 5 * 1024 * 1024;

    // Moves from over to; false with the reason otherwise. Tests make it fail.
    using Rename = std::function<bool(const QString& from, const QString& to, QString& error)>;
    // Makes the directory's entries durable (fsync of the directory); false with the reason
    // otherwise. Tests watch that it follows every rename and removal.
    using SyncDirectory = std::function<bool(const QString& directory, QString& error)>;

    explicit ConfirmedJournalStore(QString directory, Rename rename = {}, SyncDirectory syncDirectory = {});
    // "bundle_runtime_confirmed" in the application's data directory.
    static ConfirmedJournalStore& instance();

    // Throws ArgumentError ("scope": "expected authentication digest") unless scope is 64
    // lower-case hexadecimal digits.
    QString path(const QString& scope, bool ensureDirectory = false) const;
    // None for a missing, oversized, malformed or foreign file; never partly read.
    std::optional<QList<Json>> read(const QString& scope) const;
    // Keeps the last 32; throws AppError "confirmed envelopes exceed kernel byte cap" above
    // 5 MiB without touching anything, and on file-system failures.
    void write(const QString& scope, QList<Json> envelopes);
    void remove(const QString& scope);

private:
    void syncDirectory() const;

    QString m_directory;
    Rename m_rename;
    SyncDirectory m_syncDirectory;
    mutable qint64 m_tempCounter = 0;
};
