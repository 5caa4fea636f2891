#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zyn {

constexpr long kWouldBlock = -2;

// A connected byte stream. Reads and writes block; fd() is what a relay polls on, and
// hasBuffered() says whether data is waiting that poll cannot see (decrypted plaintext).
class Stream {
public:
    virtual ~Stream() = default;
    // Returns bytes read, 0 at end of stream, -1 on error, kWouldBlock when a record without
    // payload was consumed and the caller should wait for the socket again.
    virtual long readSome(uint8_t* buf, size_t len) = 0;
    virtual bool writeAll(const uint8_t* buf, size_t len) = 0;
    virtual bool hasBuffered() const { return false; }
    virtual int fd() const = 0;
    // Wakes a blocked reader/writer from another thread (used for termination).
    virtual void abort() = 0;
    virtual void shutdownWrite() { }

    bool writeAll(const std::string& s) { return writeAll(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    bool readExact(uint8_t* buf, size_t len);
};

class TcpStream : public Stream {
public:
    explicit TcpStream(int fd);
    ~TcpStream() override;
    long readSome(uint8_t* buf, size_t len) override;
    bool writeAll(const uint8_t* buf, size_t len) override;
    using Stream::writeAll;
    int fd() const override { return fd_; }
    void abort() override;
    void shutdownWrite() override;

private:
    int fd_;
};

using StreamPtr = std::unique_ptr<Stream>;

// Resolves a host to a loopback address. The development core never leaves the machine, so
// only IP literals in 127.0.0.0/8 or ::1, "localhost" names and /etc/hosts loopback entries
// resolve; anything else fails with a message in `error`.
bool resolveLoopback(const std::string& host, std::string& ip, std::string& error);
bool isLoopbackIp(const std::string& ip);
bool isIpLiteral(const std::string& host);

// Connects with a deadline. Returns -1 and fills `error` on failure.
int connectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, std::string& error);

// Binds and listens. Returns -1 and fills `error` on failure; `boundPort` gets the real port.
int listenTcp(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error);

} // namespace zyn
