#include "app/log/outbox_file.h"

#include "app/runtime/app_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace {

constexpr auto kOutboxFileOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

std::function<void(OutboxFile::Step)>& interruption()
{
    static std::function<void(OutboxFile::Step)> hook;
    return hook;
}

void reached(OutboxFile::Step step)
{
    if (interruption())
        interruption()(step);
}

[[noreturn]] void fail(const QString& what, const QString& path)
{
    throw AppError(QStringLiteral("outbox_write"), what + QStringLiteral(" ") + QFileInfo(path).fileName());
}

void removeIfExists(const QString& path)
{
    if (QFileInfo::exists(path) && !QFile::remove(path))
        fail(QStringLiteral("cannot delete"), path);
}

void fsyncDirectory(const QString& directory)
{
    QFile dir(directory);
    if (dir.open(QIODevice::ReadOnly))
        ::fsync(dir.handle());
}

std::function<void(const QString&)>& directorySync()
{
    static std::function<void(const QString&)> sync = fsyncDirectory;
    return sync;
}

// Makes the renames in path's directory durable before anything relies on them.
void syncDirectoryOf(const QString& path)
{
    directorySync()(QFileInfo(path).absolutePath());
}

void writeFlushed(QFile& out, const QByteArray& bytes, const QString& path)
{
    if (out.write(bytes) != bytes.size() || !out.flush() || ::fsync(out.handle()) != 0) {
        out.close();
        fail(QStringLiteral("cannot write"), path);
    }
    out.close();
}

} // namespace

void OutboxFile::recover(const QString& path)
{
    if (!QFileInfo::exists(path)) {
        bool renamed = false;
        if (QFileInfo::exists(tmpPath(path)))
            renamed = QFile::rename(tmpPath(path), path);
        else if (QFileInfo::exists(bakPath(path)))
            renamed = QFile::rename(bakPath(path), path);
        // The companions go only once the file's new name is on disk.
        if (renamed)
            syncDirectoryOf(path);
    }
    if (QFileInfo::exists(path)) {
        QFile::remove(tmpPath(path));
        QFile::remove(bakPath(path));
    }
}

void OutboxFile::replace(const QString& path, const QByteArray& content)
{
    const QString tmp = tmpPath(path);
    const QString bak = bakPath(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        fail(QStringLiteral("cannot create the directory of"), path);
    removeIfExists(tmp);
    {
        QFile out(tmp);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::Permissions(kOutboxFileOwnerFile)))
            fail(QStringLiteral("cannot open"), tmp);
        writeFlushed(out, content, tmp);
    }
    reached(Step::tmpWritten);
    removeIfExists(bak);
    if (QFileInfo::exists(path) && !QFile::rename(path, bak))
        fail(QStringLiteral("cannot move aside"), path);
    reached(Step::mainMovedAside);
    if (!QFile::rename(tmp, path)) {
        if (!QFileInfo::exists(path) && QFileInfo::exists(bak))
            QFile::rename(bak, path);
        fail(QStringLiteral("cannot move in"), tmp);
    }
    syncDirectoryOf(path);
    reached(Step::tmpMovedIn);
    QFile::remove(bak);
}

void OutboxFile::append(const QString& path, const QByteArray& bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        fail(QStringLiteral("cannot create the directory of"), path);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append, QFileDevice::Permissions(kOutboxFileOwnerFile)))
        fail(QStringLiteral("cannot open"), path);
    writeFlushed(out, bytes, path);
}

void OutboxFile::removeWithCompanions(const QString& path)
{
    for (const QString& p : { path, tmpPath(path), bakPath(path) })
        removeIfExists(p);
}

void OutboxFile::setInterruptionForTests(std::function<void(Step)> hook)
{
    interruption() = std::move(hook);
}

void OutboxFile::setDirectorySyncForTests(std::function<void(const QString& directory)> sync)
{
    directorySync() = sync ? std::move(sync) : std::function<void(const QString&)>(fsyncDirectory);
}
