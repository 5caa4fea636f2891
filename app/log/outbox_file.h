#pragma once

// The file discipline both telemetry outboxes share: a whole-file replacement through
// "<file>.tmp" and "<file>.bak" that a crash at any step leaves recoverable, the recovery
// that the next open runs, and appending one sealed line.
//
// A crash during replace() leaves one of: the old file with a stale ".tmp"; the old file as
// ".bak" beside a complete ".tmp" (the ".tmp" becomes the file); the new file with a stale
// ".bak". recover() resolves each.
//
// Threads: any, but one file is only ever touched from one thread at a time.

#include <QByteArray>
#include <QString>

#include <functional>

class OutboxFile {
public:
    enum class Step { tmpWritten, mainMovedAside, tmpMovedIn };

    static QString tmpPath(const QString& path) { return path + QStringLiteral(".tmp"); }
    static QString bakPath(const QString& path) { return path + QStringLiteral(".bak"); }

    // When the file is missing, its ".tmp" (else its ".bak") takes its place; once the file
    // exists, stale companions are deleted.
    static void recover(const QString& path);

    // Replaces the file's whole content (owner-only, flushed to disk). Throws AppError
    // ("outbox_write") when a step fails; the previous file then stays or is restored.
    static void replace(const QString& path, const QByteArray& content);

    // Appends bytes (owner-only, flushed), creating the directory and the file when missing.
    // Throws AppError("outbox_write") when it cannot.
    static void append(const QString& path, const QByteArray& bytes);

    // Deletes the file, its ".tmp" and its ".bak" (in that order) where they exist. Throws
    // AppError("outbox_write") when one cannot be deleted.
    static void removeWithCompanions(const QString& path);

    // Called after each step of replace(); tests end a child process there.
    static void setInterruptionForTests(std::function<void(Step)> hook);
    // Takes the place of the directory's fsync after a rename into place; empty restores it.
    static void setDirectorySyncForTests(std::function<void(const QString& directory)> sync);
};
