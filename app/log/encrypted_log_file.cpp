/*
 * Resolves one file below the log directory, creates it for its owner alone, and keeps one sealed
 * record per line in it. appendSealed() gets the path from file(), which caches it, and leaves the
 * writing to appendSealedTo(), which works from its arguments alone. readRecords() opens each line
 * by itself, so a damaged line does not stop the others from being read.
 */
#include "app/log/encrypted_log_file.h"

#include "app/log/log_record.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

constexpr auto kOwnerDir = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr auto kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

bool makeOwnerOnlyDir(const QString& path)
{
    if (!QDir().mkpath(path))
        return false;
    return QFile::setPermissions(path, kOwnerDir);
}

bool createOwnerOnlyFile(const QString& path)
{
    // An existing file is left as it is, permissions included.
    if (QFileInfo::exists(path))
        return true;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    // Append mode keeps the content should the file appear after the check above.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append, QFileDevice::Permissions(kOwnerFile)))
        return false;
    return true;
}

} // namespace

EncryptedLogFile::EncryptedLogFile(QString fileName, qint64 sizeLimit)
    : m_fileName(std::move(fileName))
    , m_sizeLimit(sizeLimit)
{
}

std::optional<QString> EncryptedLogFile::logDirectory(bool create)
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::currentPath();
    const QString tarnwell = QDir(base).filePath(QStringLiteral("Tarnwell"));
    const QString logs = QDir(tarnwell).filePath(QStringLiteral("logs"));
    if (create) {
        // mkpath() may create both levels, while makeOwnerOnlyDir() narrows only the last. The
        // parent is therefore looked for beforehand and narrowed only when it was made here; one
        // that already existed keeps its permissions.
        const bool hadTarnwell = QFileInfo::exists(tarnwell);
        if (!makeOwnerOnlyDir(logs))
            return std::nullopt;
        if (!hadTarnwell)
            QFile::setPermissions(tarnwell, kOwnerDir);
    }
    return logs;
}

std::optional<QString> EncryptedLogFile::file(bool create)
{
    if (m_cached) {
        // A cached path does not prove that the file is still there, so a create call makes it
        // again if it was removed.
        if (create)
            createOwnerOnlyFile(*m_cached);
        return m_cached;
    }
    // After a failed creation, plain lookups answer none until a later create call succeeds.
    if (m_tried && !create)
        return std::nullopt;
    m_tried = true;
    const std::optional<QString> dir = logDirectory(create);
    if (!dir)
        return std::nullopt;
    const QString path = QDir(*dir).filePath(m_fileName);
    if (create && !createOwnerOnlyFile(path))
        return std::nullopt;
    m_cached = path;
    return m_cached;
}

bool EncryptedLogFile::appendSealed(const QString& line, const QByteArray& key)
{
    const std::optional<QString> path = file(true);
    return path && appendSealedTo(*path, line, key, m_sizeLimit);
}

bool EncryptedLogFile::appendSealedTo(const QString& path, const QString& line, const QByteArray& key, qint64 sizeLimit)
{
    try {
        QFile out(path);
        // The size is checked before the append, so a file may pass the limit by one record: at
        // exactly 1048576 bytes with a 1 MiB limit it still grows, and the next append empties it.
        // The whole content goes, not just the oldest lines.
        if (out.exists() && out.size() > sizeLimit) {
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return false;
            out.flush();
            out.close();
        }
        const QByteArray record = encryptLogRecord(line, key).toLatin1() + '\n';
        if (!out.open(QIODevice::WriteOnly | QIODevice::Append, QFileDevice::Permissions(kOwnerFile)))
            return false;
        return out.write(record) == record.size();
    } catch (...) {
        return false;
    }
}

QStringList EncryptedLogFile::readRecords(const QString& path, const QByteArray& key)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(in.readAll());
    QStringList records;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (std::optional<QString> plain = decryptLogRecord(line, key))
            records << *plain;
    }
    return records;
}
