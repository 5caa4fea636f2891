#include "app/core/core_library_locator.h"

#include "app/platform/platform_services.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <filesystem>
#include <system_error>

namespace {

bool fileExists(const QString& path)
{
    std::error_code error;
    const bool exists = std::filesystem::exists(std::filesystem::path(path.toStdString()), error);
    if (error)
        throw std::filesystem::filesystem_error("cannot check for the core library", std::filesystem::path(path.toStdString()), error);
    return exists;
}

} // namespace

CoreLibraryLocator::CoreLibraryLocator(QString executableDir, QString appDataDir, std::function<void(const QString&)> log)
    : m_executableDir(std::move(executableDir))
    , m_appDataDir(std::move(appDataDir))
    , m_log(std::move(log))
{
}

CoreLibraryLocator CoreLibraryLocator::forProcess(std::function<void(const QString&)> log)
{
    return CoreLibraryLocator(
        QCoreApplication::applicationDirPath(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), std::move(log));
}

QStringList CoreLibraryLocator::coreSearchDirectories(const QString& executableDir)
{
    const QDir base(executableDir);
    return {
        QDir::cleanPath(base.filePath(QStringLiteral("data/zyn-rt"))),
        QDir::cleanPath(base.filePath(QStringLiteral("data/ui_assets/assets/bin/") + QString::fromLatin1(kHostPlatformName))),
        QDir::cleanPath(base.filePath(QStringLiteral("data/ui_assets/assets/bin"))),
        QDir::cleanPath(executableDir),
    };
}

std::optional<QString> CoreLibraryLocator::findCoreLibrary() const
{
    const QString fileName = QString::fromLatin1(kLibraryFileName);
    const QStringList directories = coreSearchDirectories(m_executableDir);
    m_log(QStringLiteral("[ZynCore] Searching for ") + fileName + QStringLiteral(" in ") + QString::number(directories.size())
        + QStringLiteral(" paths"));
    for (const QString& directory : directories) {
        const QString candidate = QDir(directory).filePath(fileName);
        if (fileExists(candidate)) {
            m_log(QStringLiteral("[ZynCore] Found library at: ") + displayLibraryPath(candidate));
            return candidate;
        }
    }
    try {
        if (!m_appDataDir.isEmpty()) {
            const QString candidate = QDir(m_appDataDir).filePath(QStringLiteral("bin/") + fileName);
            if (fileExists(candidate)) {
                m_log(QStringLiteral("[ZynCore] Found library at: ") + displayLibraryPath(candidate));
                return candidate;
            }
        }
    } catch (...) {
        // The per-user place is only a fallback: a failure there is no failure of the search.
    }
    return std::nullopt;
}

QString CoreLibraryLocator::displayLibraryPath(const QString& path) const
{
    if (QDir::isRelativePath(path))
        return QDir::cleanPath(path);
    const QString normal = QDir::cleanPath(path);
    const QString relative = QDir(QDir::cleanPath(m_executableDir)).relativeFilePath(normal);
    const QStringList parts = relative.split(QLatin1Char('/'));
    if (!relative.isEmpty() && QDir::isRelativePath(relative) && !parts.contains(QStringLiteral("..")))
        return relative;
    return QFileInfo(normal).fileName();
}
