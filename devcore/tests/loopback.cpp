/*
 * Gives tests plain IPv4 sockets to push traffic through a proxy and the JSON to configure one.
 * Both proxy handshakes start from connectTo and, on success, hand back a connected descriptor
 * that the caller closes; sendAll and readN then work on it as on a direct connection. The echo
 * server runs on its own thread, which keeps its connection list to itself and shares just the
 * atomic stop flag and accept counter with the test. An outbound builder's result goes into
 * config, which gives it its tag.
 */
#include "loopback.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

using nlohmann::json;

// The check after the loop catches a condition that came true during the last sleep, and gives a
// zero limit one look.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// Port 0 lets the kernel pick a free port, which getsockname then reads back. SO_REUSEPORT has to
// be set before bind, or another socket could not share the port later.
ReservedPort::ReservedPort()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0
        || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot reserve a loopback port");
    port_ = ntohs(a.sin_port);
}

ReservedPort::~ReservedPort()
{
    ::close(fd_);
}

size_t openDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n - 1; // the iterator's own
}

// Counts the calling thread too, so a process with one thread gives 1, and each running EchoServer
// adds one.
size_t threadCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// The host must be a dotted IPv4 address, because inet_pton resolves no names. Returns -1 when the
// connection is refused; otherwise the caller owns the descriptor.
int connectTo(uint16_t port, const std::string& host)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    // Sends small writes at once instead of holding them back until earlier data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The timeout covers the whole read, not each chunk. A result shorter than n means timeout, end of
// stream or error, which the caller cannot tell apart.
std::string readN(int fd, size_t n, int timeoutMs)
{
    std::string out;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        int left
            = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left < 0)
            left = 0; // still look once at what has already arrived
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, left) <= 0)
            break;
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next read. With n = 70000, a full first chunk of 65536 leaves 4464 to ask for.
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

std::string readUntilClose(int fd, int timeoutMs)
{
    // A count that is never reached, so the read ends at end of stream, error or timeout.
    return readN(fd, SIZE_MAX / 2, timeoutMs);
}

// The socket listens before the thread starts, so a client may connect as soon as the constructor
// returns.
EchoServer::EchoServer(const std::string& address)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0)
        throw std::runtime_error("echo server cannot listen");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // One thread serves every connection, so the test process's thread count shows the core's.
    thread_ = std::thread([this] {
        struct Peer {
            int fd;
            std::string out;
            bool ended = false;
        };
        std::vector<Peer> peers;
        char buf[65536];
        // The flag is looked at once per round, and the 100 ms poll timeout bounds how long an
        // idle server takes to notice it.
        while (!stop_) {
            std::vector<pollfd> polls { { fd_, POLLIN, 0 } };
            // polls[0] is the listener and polls[i + 1] belongs to peers[i]. An ended peer is not
            // polled for input, since its end of stream would stay readable and spin the loop;
            // POLLOUT is requested just while bytes wait to go back.
            for (const auto& p : peers)
                polls.push_back({ p.fd, static_cast<short>((p.ended ? 0 : POLLIN) | (p.out.empty() ? 0 : POLLOUT)), 0 });
            if (::poll(polls.data(), polls.size(), 100) < 0)
                continue;
            if (polls[0].revents & POLLIN) {
                for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                    ++accepted_;
                    peers.push_back({ c, {}, false });
                }
            }
            // Peers accepted in this round have no poll entry yet and wait for the next one: with
            // one old peer and two new, polls has two entries and the loop handles index 0 alone.
            for (size_t i = 0; i + 1 < polls.size() && i < peers.size(); ++i) {
                Peer& p = peers[i];
                bool broken = false;
                if (polls[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
                    if (n > 0)
                        p.out.append(buf, static_cast<size_t>(n));
                    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                        p.ended = true;
                    broken = n < 0 && errno != EAGAIN && errno != EINTR;
                }
                // Tries at once without waiting for POLLOUT; what a full socket buffer refuses
                // stays in out for a later round.
                if (!p.out.empty()) {
                    const ssize_t n = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
                    if (n > 0)
                        p.out.erase(0, static_cast<size_t>(n));
                    else if (n < 0 && errno != EAGAIN && errno != EINTR)
                        broken = true;
                }
                if (broken || (p.ended && p.out.empty())) {
                    // Closes its side after the peer's end of stream, once everything went back.
                    ::shutdown(p.fd, SHUT_WR);
                    ::close(p.fd);
                    // Marked here and erased after the loop, so that peers and polls keep matching
                    // indices.
                    p.fd = -1;
                }
            }
            peers.erase(std::remove_if(peers.begin(), peers.end(), [](const Peer& p) { return p.fd < 0; }), peers.end());
        }
        for (const auto& p : peers)
            ::close(p.fd);
    });
}

EchoServer::~EchoServer()
{
    stop_ = true;
    // The thread must be finished before the listener closes, because it still polls and accepts
    // on that descriptor.
    thread_.join();
    ::close(fd_);
}

// Encodes a SOCKS5 destination: type 1 with four address bytes for IPv4, otherwise type 3 with a
// length byte and the name, so a name may have at most 255 bytes. The port follows high byte
// first: 443 becomes 01 BB.
static std::string socksAddress(const std::string& host, uint16_t port)
{
    std::string out;
    in_addr a4 {};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        out.push_back('\x01');
        out.append(reinterpret_cast<char*>(&a4), 4);
    } else {
        out.push_back('\x03');
        out.push_back(static_cast<char>(host.size()));
        out += host;
    }
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
    return out;
}

// Besides the proxy's own reply code, replyCode can hold -1 (no connection, or a reply cut short),
// 0xFF (no login method agreed) or 0xFE (login rejected).
int socksConnect(
    uint16_t proxyPort, const std::string& host, uint16_t port, int* replyCode, const std::string& user, const std::string& pass)
{
    int dummy;
    int& code = replyCode ? *replyCode : dummy;
    code = -1;
    int fd = connectTo(proxyPort);
    if (fd < 0)
        return -1;
    const bool auth = !user.empty();
    // Offers a single method: 2 for user and password, 0 for none. The explicit length keeps the
    // trailing zero byte, at which a plain literal would end.
    sendAll(fd, auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3));
    std::string choice = readN(fd, 2, 5000);
    if (choice.size() != 2 || static_cast<uint8_t>(choice[1]) == 0xFF) {
        code = 0xFF;
        ::close(fd);
        return -1;
    }
    if (auth) {
        std::string msg = "\x01";
        msg.push_back(static_cast<char>(user.size()));
        msg += user;
        msg.push_back(static_cast<char>(pass.size()));
        msg += pass;
        sendAll(fd, msg);
        std::string status = readN(fd, 2, 5000);
        if (status.size() != 2 || status[1] != 0) {
            code = 0xFE;
            ::close(fd);
            return -1;
        }
    }
    sendAll(fd, std::string("\x05\x01\x00", 3) + socksAddress(host, port));
    // Ten bytes are a reply with an IPv4 address: four of header, four of address, two of port.
    // Two are enough to read the code of a refusal.
    std::string reply = readN(fd, 10, 15000);
    if (reply.size() < 2) {
        ::close(fd);
        return -1;
    }
    code = static_cast<uint8_t>(reply[1]);
    if (code != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// basicAuth goes into the header as given, so the caller passes it already Base64-encoded. The
// status stays -1 if no usable answer arrives.
int httpConnect(uint16_t proxyPort, const std::string& host, uint16_t port, int* status, const std::string& basicAuth)
{
    int dummy;
    int& st = status ? *status : dummy;
    st = -1;
    int fd = connectTo(proxyPort);
    if (fd < 0)
        return -1;
    std::string req = "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n";
    if (!basicAuth.empty())
        req += "Proxy-Authorization: Basic " + basicAuth + "\r\n";
    sendAll(fd, req + "\r\n");
    std::string head;
    char c;
    // Reads byte by byte so that tunnel data right behind the blank line is left for the caller.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1)
            break;
        head.push_back(c);
    }
    // In "HTTP/1.1 200 OK" the status is the three characters from offset 9.
    if (head.size() > 12)
        st = std::atoi(head.substr(9, 3).c_str());
    if (st != 200) {
        ::close(fd);
        return -1;
    }
    return fd;
}

json config(const std::vector<Inbound>& inbounds, json proxy, json rules, const std::string& ds)
{
    // Starts as an explicit array so that an empty inbound list gives [] and not null.
    json in = json::array();
    for (const auto& i : inbounds)
        in.push_back({ { "t", i.tag }, { "p", i.port }, { "l", "127.0.0.1" }, { "c", i.kind }, { "s", i.settings },
            { "sf", { { "e", true }, { "dov", { "http", "tls" } } } } });
    // Replaces a tag the outbound already has; proxy is a copy, so the caller's object keeps its
    // own.
    proxy["t"] = "p0";
    return { { "L", { { "lv", "warning" } } }, { "D", { { "sv", { "localhost" } } } }, { "I", in },
        { "O", { proxy, { { "c", "b3" }, { "t", "d0" }, { "s", { { "ds", "ui" } } } }, { { "c", "b4" }, { "t", "x0" } } } },
        { "R", { { "ds", ds }, { "rl", rules } } },
        { "P",
            { { "ls", { { "0", { { "hs", 4 }, { "ci", 300 }, { "uo", 5 }, { "dlo", 5 }, { "bs", 64 } } } } },
                { "sy", { { "su", false }, { "sd", false } } } } } };
}

json directOutbound(const std::string& tag)
{
    return { { "c", "b3" }, { "t", tag }, { "s", { { "ds", "ui" } } } };
}

// Has no tag until config sets one. The extra brace level around the server entry makes "sv" an
// array holding one object.
json shadowsocksOutbound(uint16_t port, const std::string& password, const std::string& method)
{
    return { { "c", "a4" },
        { "s",
            { { "m", method },
                { "sv", { { { "a", "127.0.0.1" }, { "p", port }, { "pw", password }, { "m", method }, { "ut", true } } } } } } };
}

json trojanOutbound(uint16_t port, const std::string& password, const std::string& sni, bool allowInsecure)
{
    json ts = { { "sn", sni } };
    // The key is left out, not set to false, when insecure mode is off.
    if (allowInsecure)
        ts["ais"] = true;
    return { { "c", "a3" }, { "s", { { "sv", { { { "a", "127.0.0.1" }, { "p", port }, { "pw", password } } } } } },
        { "ss", { { "n", "tcp" }, { "sc", "tls" }, { "ts", ts } } } };
}

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "devcore-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // which then holds the real path.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ec);
}

// Replaces a file of the same name. The stream closes on return, so the content is written out
// before the caller uses the path.
std::string TempDir::write(const std::string& name, const std::string& content) const
{
    auto p = path_ / name;
    std::ofstream out(p);
    out << content;
    return p.string();
}

// Looks in fixed folders, not in PATH, and the first executable match wins.
std::string requireProgram(const std::string& name, const std::string& package)
{
    for (const char* dir : { "/usr/bin/", "/usr/local/bin/", "/usr/sbin/" }) {
        std::string p = std::string(dir) + name;
        if (::access(p.c_str(), X_OK) == 0)
            return p;
    }
    throw std::runtime_error(name + " not found: install the Debian package " + package + " (scripts/debian-packages.txt)");
}

} // namespace loopback
