#include "app/log/sealed_file_access.h"

#include "app/log/encrypted_log_file.h"
#include "app/runtime/app_error.h"

#include <QDir>

SealedFileAccess::SealedFileAccess(QString fileName, KeySource key, std::optional<QString> path, QString prefix, QString label)
    : m_fileName(std::move(fileName))
    , m_keySource(std::move(key))
    , m_path(std::move(path))
    , m_prefix(std::move(prefix))
    , m_label(std::move(label))
{
}

std::optional<QString> SealedFileAccess::filePath()
{
    if (!m_path) {
        if (const std::optional<QString> dir = EncryptedLogFile::logDirectory(true))
            m_path = QDir(*dir).filePath(m_fileName);
    }
    return m_path;
}

QString SealedFileAccess::requirePath()
{
    const std::optional<QString> path = filePath();
    if (!path)
        throw AppError(m_prefix + QStringLiteral("_unavailable"), m_label + QStringLiteral(" has no log directory"));
    return *path;
}

QCoro::Task<QByteArray> SealedFileAccess::requireKey()
{
    if (!m_key) {
        const std::optional<QByteArray> key = co_await m_keySource();
        if (!key || key->size() != 32)
            throw AppError(m_prefix + QStringLiteral("_key_unavailable"), m_label + QStringLiteral(" key unavailable"));
        m_key = key;
    }
    // A copy: co_return of the member itself would move the cached key away.
    QByteArray key = *m_key;
    co_return key;
}
