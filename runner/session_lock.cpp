#include "runner/session_lock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

SessionLock::SessionLock(QString path)
    : m_path(std::move(path))
{
}

SessionLock::~SessionLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

SessionLock::Result SessionLock::tryAcquire()
{
    if (m_fd >= 0)
        return Result::Acquired;
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Result::Failed;
    // Each open file has its own lock, so a second guard in this process is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? Result::HeldElsewhere : Result::Failed;
    }
    m_fd = fd;
    return Result::Acquired;
}
