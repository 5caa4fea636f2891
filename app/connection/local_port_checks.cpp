#include "app/connection/local_port_checks.h"

#include "app/log/secure_logger.h"
#include "app/runtime/worker.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace LocalPortChecks {

namespace {

// 0 when a listener could bind there, else the errno of the failing step.
int bindError(int family, const char* address, int port)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // As a listener of the core would: a port left in TIME_WAIT is free to take.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int error = 0;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address, &a.sin6_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
            error = errno;
    } else {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
            error = errno;
    }
    ::close(fd);
    return error;
}

bool connectsWithin(int port, int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p { fd, POLLOUT, 0 };
        int soError = 0;
        socklen_t len = sizeof soError;
        ok = ::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace

bool isLocalPortFree(int port)
{
    for (const char* address : { "127.0.0.1", "0.0.0.0" }) {
        if (const int error = bindError(AF_INET, address, port)) {
            appLog(QStringLiteral("[KilnCore] bind check failed for loopback:%1 — errno=%2 msg=%3")
                       .arg(port)
                       .arg(error)
                       .arg(QString::fromLocal8Bit(std::strerror(error))));
            return false;
        }
    }
    if (bindError(AF_INET6, "::1", port) == EADDRINUSE) {
        appLog(QStringLiteral("[KilnCore] bind check failed for ::1:%1 (in use)").arg(port));
        return false;
    }
    return true;
}

QList<std::pair<int, bool>> checkLocalPorts(const QList<int>& ports)
{
    QList<std::pair<int, bool>> results;
    for (int port : ports)
        results.append({ port, isLocalPortFree(port) });
    return results;
}

Future<bool> probeLocalPort(int port)
{
    return runInWorker([port] { return connectsWithin(port, 500); });
}

} // namespace LocalPortChecks
