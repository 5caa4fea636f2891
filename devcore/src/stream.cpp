#include "stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace zyn {

bool Stream::readExact(uint8_t* buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        long n = readSome(buf + got, len - got);
        if (n == kWouldBlock)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

TcpStream::TcpStream(int fd)
    : fd_(fd)
{
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpStream::~TcpStream()
{
    if (fd_ >= 0)
        ::close(fd_);
}

long TcpStream::readSome(uint8_t* buf, size_t len)
{
    for (;;) {
        ssize_t n = ::recv(fd_, buf, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

bool TcpStream::writeAll(const uint8_t* buf, size_t len)
{
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = ::send(fd_, buf + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void TcpStream::abort()
{
    ::shutdown(fd_, SHUT_RDWR);
}
void TcpStream::shutdownWrite()
{
    ::shutdown(fd_, SHUT_WR);
}

bool isIpLiteral(const std::string& host)
{
    in_addr a4 {};
    in6_addr a6 {};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool isLoopbackIp(const std::string& ip)
{
    in_addr a4 {};
    if (inet_pton(AF_INET, ip.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6 {};
    if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

static std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool resolveLoopback(const std::string& rawHost, std::string& ip, std::string& error)
{
    std::string host = rawHost;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (isIpLiteral(host)) {
        if (!isLoopbackIp(host)) {
            error = "address " + host + " is outside loopback; the development core only dials 127.0.0.0/8 and ::1";
            return false;
        }
        ip = host;
        return true;
    }
    const std::string h = lower(host);
    if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) {
        ip = "127.0.0.1";
        return true;
    }
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::istringstream in(line);
        std::string addr, name;
        if (!(in >> addr) || !isLoopbackIp(addr))
            continue;
        while (in >> name) {
            if (lower(name) == h) {
                ip = addr;
                return true;
            }
        }
    }
    error = "cannot resolve " + host + ": the development core resolves only loopback names";
    return false;
}

static bool fillAddress(const std::string& ip, uint16_t port, sockaddr_storage& ss, socklen_t& len)
{
    std::memset(&ss, 0, sizeof ss);
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

int connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, std::string& error)
{
    std::string ip;
    if (!resolveLoopback(host, ip, error))
        return -1;
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!fillAddress(ip, port, ss, len)) {
        error = "bad address " + ip;
        return -1;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (rc < 0 && errno != EINPROGRESS) {
        error = "connect " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (rc < 0) {
        pollfd p { fd, POLLOUT, 0 };
        int pr;
        do {
            pr = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (pr < 0 && errno == EINTR);
        if (pr == 0) {
            error = "connect " + host + ":" + std::to_string(port) + ": timed out";
            ::close(fd);
            return -1;
        }
        int soErr = 0;
        socklen_t soLen = sizeof soErr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
        if (pr < 0 || soErr != 0) {
            error = "connect " + host + ":" + std::to_string(port) + ": " + std::strerror(pr < 0 ? errno : soErr);
            ::close(fd);
            return -1;
        }
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int listenTcp(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error)
{
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!fillAddress(address, port, ss, len)) {
        error = "listen address \"" + address + "\" is not an IP address";
        return -1;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd, 128) < 0) {
        error = "listen " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    sockaddr_storage actual {};
    socklen_t actualLen = sizeof actual;
    getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &actualLen);
    boundPort = ntohs(actual.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&actual)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&actual)->sin6_port);
    return fd;
}

} // namespace zyn
