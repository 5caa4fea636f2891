// A loopback TCP echo server and a SOCKS5 client that asks a listener of the core for a
// connection to it: what a connection opened through the core observes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

// Gives a test both ends of a connection through the core. EchoServer listens on a port picked by
// the kernel and sends back the first chunk it reads, while echoThroughSocks reaches that port by
// way of the core's SOCKS5 listener and returns the answer. A refusal anywhere on the way ends as
// an empty string. Binding leaves the port at 0 and reads the chosen one back with getsockname, so
// parallel tests do not collide.
inline int bindLoopback(uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

class EchoServer {
public:
    EchoServer()
    {
        fd_ = bindLoopback(port_);
        ::listen(fd_, 16);
        // Started last, once the socket listens and the port is known, since the thread uses the
        // descriptor at once.
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p { fd_, POLLIN, 0 };
                // The short time-out lets the loop look at stop_ about every 50 ms, so the
                // destructor is not held up when nobody connects.
                if (::poll(&p, 1, 50) != 1)
                    continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    continue;
                char buf[512];
                pollfd q { c, POLLIN, 0 };
                if (::poll(&q, 1, 5000) == 1) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n > 0)
                        (void)::write(c, buf, size_t(n));
                }
                ::close(c);
            }
        });
    }
    ~EchoServer()
    {
        // Flag, join, close: the descriptor is closed only after the thread has ended, so it never
        // polls a closed or reused one.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

// Sends text through the SOCKS5 listener to 127.0.0.1:target and returns what came back;
// empty when the core refused or dropped the connection.
inline std::string echoThroughSocks(uint16_t socksPort, uint16_t target, const std::string& text)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Limits each read to 5 s, so a core that accepts and then stays silent gives an empty result
    // and not a hang.
    timeval tv { 5, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(socksPort);
    std::string out;
    // TCP may deliver a reply in pieces, so read on until n bytes are there; an end, error or
    // time-out gives false.
    auto readExactly = [&](unsigned char* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(fd, buf + got, n - got);
            if (r <= 0)
                return false;
            got += size_t(r);
        }
        return true;
    };
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Version 5, one method offered, method 0: no authentication.
        const unsigned char hello[] = { 5, 1, 0 };
        unsigned char reply[10];
        // Version 5, connect, reserved byte, IPv4 address, then the port with its high byte first:
        // 8080 becomes 31 and 144, as 31 * 256 + 144 = 8080.
        const unsigned char request[]
            = { 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target) };
        if (::write(fd, hello, 3) == 3 && readExactly(reply, 2) && reply[1] == 0 && ::write(fd, request, 10) == 10 && readExactly(reply, 10)
            && reply[1] == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size())) {
            char buf[512];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                out.assign(buf, size_t(n));
        }
    }
    ::close(fd);
    return out;
}
