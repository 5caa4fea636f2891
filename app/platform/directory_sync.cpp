#include "app/platform/directory_sync.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::function<bool(const QString&)>& directorySyncHook()
{
    static std::function<bool(const QString&)> hook;
    return hook;
}

} // namespace

bool DirectorySync::sync(const QString& directory)
{
    if (const auto& hook = directorySyncHook())
        return hook(directory);
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

void DirectorySync::setHookForTests(std::function<bool(const QString& directory)> hook)
{
    directorySyncHook() = std::move(hook);
}
