#include "devcore/groups/net/socket_connect.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace devcore {

bool finishConnect(int fd, int connectResult, int timeoutMs)
{
    if (connectResult == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    pollfd p { fd, POLLOUT, 0 };
    if (::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs) != 1)
        return false;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
}

} // namespace devcore
