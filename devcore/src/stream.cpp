/*
 * Provides the socket layer: time-limited waiting, a queueing TCP stream, and helpers that
 * resolve, connect and listen. A dial resolves its host to a loopback address, connects without
 * blocking and waits in waitReady, which the Stream helpers also use to turn non-blocking reads
 * and flushes into bounded blocking ones. TcpStream sends directly while its queue is empty;
 * leftovers wait in out_, with sent_ marking how far they have gone, until flush() is called on a
 * writable socket. Failures come back as a return value, with a message in `error` where the
 * function takes one.
 */
#include "stream.h"
#include "text_util.h"

#include <algorithm>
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

// Uses the steady clock, so changes to the system time do not move the deadline. No wake
// descriptor or cancel flag is set here.
DialBudget DialBudget::within(std::chrono::milliseconds limit)
{
    DialBudget b;
    b.deadline = std::chrono::steady_clock::now() + limit;
    return b;
}

// Never negative. Fractions of a millisecond are cut off, so less than 1 ms left already counts as
// expired.
std::chrono::milliseconds DialBudget::left() const
{
    return std::max(
        std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

// Cancellation and deadline are checked before every poll, so a spent budget fails even if fd is
// ready. With a cancel flag and 250 ms left, the polls last about 100, 100 and 50 ms.
bool waitReady(int fd, short events, const DialBudget& budget, std::string& error)
{
    for (;;) {
        if (budget.cancel && budget.cancel->load()) {
            error = "cancelled";
            return false;
        }
        const auto left = budget.left();
        if (left.count() <= 0) {
            error = "timed out";
            return false;
        }
        pollfd p[2] = { { fd, events, 0 }, { budget.wakeFd, POLLIN, 0 } };
        // A cancel flag is looked at again every 100 ms.
        const long long slice = budget.cancel ? std::min<long long>(left.count(), 100) : left.count();
        // The second entry is passed only when there is a wake descriptor.
        const int pr = ::poll(p, budget.wakeFd >= 0 ? 2 : 1, static_cast<int>(slice));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr < 0) {
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        // Looked at before fd, so a stop wins when both are ready.
        if (budget.wakeFd >= 0 && p[1].revents) {
            error = "the engine is stopping";
            return false;
        }
        // Errors and hang-ups count as ready too; the caller's next socket call reports them. If
        // the slice ran out with no event, the loop starts over.
        if (p[0].revents)
            return true;
    }
}

// flush() succeeds even when the socket is full, so the queue is checked again before waiting for
// room.
bool Stream::flushWithin(const DialBudget& budget, std::string& error)
{
    while (pendingOutput() > 0) {
        if (!flush()) {
            error = "connection lost while sending";
            return false;
        }
        if (pendingOutput() > 0 && !waitReady(fd(), POLLOUT, budget, error))
            return false;
    }
    return true;
}

// write() takes all the bytes, queueing what does not fit, so only flushing can need to wait.
bool Stream::writeAllWithin(const std::string& data, const DialBudget& budget, std::string& error)
{
    if (!write(data)) {
        error = "connection lost while sending";
        return false;
    }
    return flushWithin(budget, error);
}

// On failure some bytes may already be in `buf` and are gone from the stream, so the read cannot
// simply be repeated.
bool Stream::readExactWithin(uint8_t* buf, size_t len, const DialBudget& budget, std::string& error)
{
    size_t got = 0;
    while (got < len) {
        // Queued output goes first: the peer may be waiting for it before it sends the bytes
        // awaited here.
        if (!flushWithin(budget, error))
            return false;
        const long n = readSome(buf + got, len - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || n == -1) {
            error = n == 0 ? "connection closed by the peer" : "connection lost while reading";
            return false;
        }
        // Bytes already held inside the stream do not make fd readable, so waiting for it then
        // could last until the deadline.
        if (!hasBuffered() && !waitReady(fd(), POLLIN, budget, error))
            return false;
    }
    return true;
}

TcpStream::TcpStream(int fd)
    : fd_(fd)
{
    int one = 1;
    // Small writes such as handshake messages leave at once instead of being held back to be
    // merged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

TcpStream::~TcpStream()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// `len` must not be zero, because recv would then return 0, which callers take as end of stream.
long TcpStream::readSome(uint8_t* buf, size_t len)
{
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, len, 0);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
    }
}

bool TcpStream::write(const uint8_t* buf, size_t len)
{
    // While older bytes are queued, new ones may only be appended; sending them directly would put
    // them out of order.
    if (pendingOutput() == 0) {
        out_.clear();
        sent_ = 0;
        // The common case: the socket takes it all and nothing is copied.
        while (len > 0) {
            // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE
            // that could end the process.
            const ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0)
                return false;
            buf += n;
            len -= static_cast<size_t>(n);
        }
    }
    // Keeps only what the socket did not take: if it accepts 600 of 1000 bytes, the last 400 are
    // queued. After a full send this appends nothing.
    out_.append(reinterpret_cast<const char*>(buf), len);
    return true;
}

// Progress is kept in sent_ and the buffer is cleared only once all of it is out, so partial sends
// move no memory.
bool TcpStream::flush()
{
    while (sent_ < out_.size()) {
        const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A full socket is no failure; the rest stays queued and pendingOutput() stays above zero.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        sent_ += static_cast<size_t>(n);
    }
    out_.clear();
    sent_ = 0;
    // Carries out a shutdownWrite() that came while bytes were queued. The flag is cleared first
    // so that it happens once.
    if (shutdownAfterFlush_) {
        shutdownAfterFlush_ = false;
        ::shutdown(fd_, SHUT_WR);
    }
    return true;
}

// The descriptor is shut down but not closed, so a thread still using it cannot hit a reused
// number; the destructor closes it.
void TcpStream::abort()
{
    ::shutdown(fd_, SHUT_RDWR);
}

// Closing the sending side at once would cut off queued bytes, so with a queue it is left to
// flush().
void TcpStream::shutdownWrite()
{
    if (pendingOutput() > 0)
        shutdownAfterFlush_ = true;
    else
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

// `ip` is written only on success. Literals are settled first, then localhost names, and the hosts
// file is read last.
bool resolveLoopback(const std::string& rawHost, std::string& ip, std::string& error)
{
    std::string host = rawHost;
    // Strips the brackets of an IPv6 host as written in URLs, since inet_pton does not accept
    // them.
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
    // The length check demands something before the suffix: "api.localhost" has 13 characters, so
    // the last 10 are compared from position 3.
    if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) {
        ip = "127.0.0.1";
        return true;
    }
    // If the file cannot be opened, the loop does not run and the name counts as unresolved.
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::istringstream in(line);
        std::string addr, name;
        // Entries for other addresses are skipped, so a name listed twice gets its first loopback
        // entry.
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

// `len` is set to the size of the structure for the family found, the size connect and bind are
// given. The port is stored in network byte order.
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

int connectTcp(const std::string& host, uint16_t port, const DialBudget& budget, std::string& error)
{
    std::string ip;
    // Resolving comes before the socket is made, so a refused host never causes network traffic.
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
    const std::string where = "connect " + host + ":" + std::to_string(port) + ": ";
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
    if (rc < 0 && errno != EINPROGRESS) {
        error = where + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (rc < 0) {
        std::string why;
        if (!waitReady(fd, POLLOUT, budget, why)) {
            error = where + why;
            ::close(fd);
            return -1;
        }
        // Becoming writable only says the attempt has ended, and SO_ERROR says how. Without this
        // check a refused connection would be returned as a good one.
        int soErr = 0;
        socklen_t soLen = sizeof soErr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
        if (soErr != 0) {
            error = where + std::strerror(soErr);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Takes only an IP literal, as no name is looked up here.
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
    // Lets a restarted listener bind again while connections of the previous one linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd, 128) < 0) {
        error = "listen " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // With port 0 the system picks the port during bind, so it has to be read back from the
    // socket.
    sockaddr_storage actual {};
    socklen_t actualLen = sizeof actual;
    getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &actualLen);
    boundPort = ntohs(actual.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&actual)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&actual)->sin6_port);
    return fd;
}

} // namespace zyn
