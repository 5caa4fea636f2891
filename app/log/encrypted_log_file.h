#pragma once

// One encrypted log file below the log directory ($XDG_DATA_HOME/Tarnwell/logs, owner-only):
// where it is, the size rule applied before each append, and the "twlog1" line reader.
// The path is looked for once; a failed look is not repeated unless a caller asks to create.
//
// Threads: main thread only.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class EncryptedLogFile {
public:
    EncryptedLogFile(QString fileName, qint64 sizeLimit);

    // The directory of every encrypted log; created (owner-only) when create is true.
    // Falls back to the working directory when the data location cannot be resolved.
    static std::optional<QString> logDirectory(bool create);

    // The file's path or none; with create true the directory and the file are made when missing.
    std::optional<QString> file(bool create);

    // Empties the file when it is longer than the size limit, then appends the sealed line
    // and "\n". Answers false when nothing was written; never throws.
    bool appendSealed(const QString& line, const QByteArray& key);

    // The same for a path the caller holds.
    static bool appendSealedTo(const QString& path, const QString& line, const QByteArray& key, qint64 sizeLimit);

    qint64 sizeLimit() const { return m_sizeLimit; }

    // Every readable record of the file's text: split at "\n", trimmed, empty lines and
    // lines that do not open skipped.
    static QStringList readRecords(const QString& path, const QByteArray& key);

private:
    QString m_fileName;
    qint64 m_sizeLimit;
    std::optional<QString> m_cached;
    bool m_tried = false;
};
