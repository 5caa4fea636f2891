#include "app/platform/temp_folder_sweep.h"

#include <QDir>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

struct DirCloser {
    DIR* dir;
    ~DirCloser()
    {
        if (dir)
            closedir(dir);
    }
};

std::vector<QByteArray> entryNames(DIR* dir)
{
    std::vector<QByteArray> names;
    while (dirent* entry = readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

// Empties and removes the directory name inside parentFd; never follows a link.
bool removeTreeAt(int parentFd, const QByteArray& name, int depth)
{
    if (depth > 64)
        return false;
    const int fd = openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    DirCloser closer { dir };
    bool ok = true;
    for (const QByteArray& child : entryNames(dir)) {
        struct stat st { };
        if (fstatat(fd, child.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            ok = removeTreeAt(fd, child, depth + 1) && ok;
        else
            ok = unlinkat(fd, child.constData(), 0) == 0 && ok; // a link goes, its target stays
    }
    return ok && unlinkat(parentFd, name.constData(), AT_REMOVEDIR) == 0;
}

// The folder opened for listing; its descriptor is dirfd() of the result, closed with it.
DIR* openFolder(const QString& folder)
{
    const int fd = open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DIR* dir = fdopendir(fd);
    if (!dir)
        close(fd);
    return dir;
}

} // namespace

QString TempFolderSweep::temporaryDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return runtime;
    return QDir::tempPath();
}

int TempFolderSweep::removeOwnedFiles(const QString& folder, const NameFilter& filter, const std::optional<QDateTime>& modifiedBefore)
{
    DIR* dir = openFolder(folder);
    if (!dir)
        return 0;
    DirCloser closer { dir };
    const int fd = dirfd(dir);
    const uid_t me = getuid();
    int removed = 0;
    for (const QByteArray& name : entryNames(dir)) {
        if (!filter(QFile::decodeName(name)))
            continue;
        struct stat st { };
        if (fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        if (modifiedBefore && st.st_mtim.tv_sec >= modifiedBefore->toSecsSinceEpoch())
            continue;
        if (unlinkat(fd, name.constData(), 0) == 0)
            ++removed;
    }
    return removed;
}

int TempFolderSweep::removeOwnedDirectories(const QString& folder, const NameFilter& filter)
{
    DIR* dir = openFolder(folder);
    if (!dir)
        return 0;
    DirCloser closer { dir };
    const int fd = dirfd(dir);
    const uid_t me = getuid();
    int removed = 0;
    for (const QByteArray& name : entryNames(dir)) {
        if (!filter(QFile::decodeName(name)))
            continue;
        struct stat st { };
        if (fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            break;
        if (!S_ISDIR(st.st_mode) || st.st_uid != me)
            continue;
        if (!removeTreeAt(fd, name, 0))
            break;
        ++removed;
    }
    return removed;
}
