#pragma once

// Where the core library is: four places under the program's folder, in this order, then
// the bin folder of the application-data directory. The system's own library search is
// never asked: a core found there could be anyone's, and the digest pin would be all that
// stood between it and the process.
//
// Threads: main thread.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class CoreLibraryLocator {
public:
    // The core's file name on this platform.
    static constexpr char kLibraryFileName[] = "libzyncore.so";

    // executableDir: the directory of the running program; appDataDir: the per-user
    // application-data directory (empty when unknown).
    CoreLibraryLocator(QString executableDir, QString appDataDir, std::function<void(const QString&)> log);

    // The process's own places.
    static CoreLibraryLocator forProcess(std::function<void(const QString&)> log);

    // The full path of the library, or none. Throws std::filesystem::filesystem_error when
    // checking one of the program's own places fails.
    std::optional<QString> findCoreLibrary() const;

    // The four places under executableDir, in search order.
    static QStringList coreSearchDirectories(const QString& executableDir);

    // A library path as logs may show it: relative to the program's folder when it lies
    // inside it, else only the file name.
    QString displayLibraryPath(const QString& path) const;

    const QString& executableDir() const { return m_executableDir; }

private:
    QString m_executableDir;
    QString m_appDataDir;
    std::function<void(const QString&)> m_log;
};
