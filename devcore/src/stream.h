#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zyn {

constexpr long kWouldBlock = -2;

// When a blocking step of a dial (connect, handshake, request header) gives up: at a deadline,
// when wakeFd becomes readable (the engine stops) or when cancel is set (the session was
// terminated, the probe cancelled). Dials run on the engine's dial workers or the caller's
// thread, never on the event loop.
struct DialBudget {
    std::chrono::steady_clock::time_point deadline;
    int wakeFd = -1;
    const std::atomic<bool>* cancel = nullptr;

    static DialBudget within(std::chrono::milliseconds limit);
    std::chrono::milliseconds left() const;
};

// Waits until fd is ready for events (POLLIN, POLLOUT); false with a message when the budget
// ends first.
bool waitReady(int fd, short events, const DialBudget& budget, std::string& error);

// A connected byte stream over a non-blocking socket. Reads never block; writes take all bytes
// (encrypting them where the protocol does), send what the socket accepts and keep the rest
// for flush(). The event loop relays between two streams by waiting on fd(); dials use the
// blocking helpers below, bounded by a DialBudget. A stream is used by one thread at a time;
// abort() may be called from any thread.
class Stream {
public:
    virtual ~Stream() = default;
    // Bytes read, 0 at end of stream, -1 on error, kWouldBlock when nothing can be read until
    // fd() is readable again.
    virtual long readSome(uint8_t* buf, size_t len) = 0;
    // False when the stream is broken.
    virtual bool write(const uint8_t* buf, size_t len) = 0;
    // Sends what is queued as far as the socket takes it; false when the stream is broken.
    virtual bool flush() = 0;
    // Bytes queued here and in the streams below, waiting for fd() to become writable.
    virtual size_t pendingOutput() const = 0;
    // Data that readSome can return without waiting for fd() (decrypted, already received).
    virtual bool hasBuffered() const { return false; }
    virtual int fd() const = 0;
    // Whether shutdownWrite passes an end of stream on while reading goes on.
    virtual bool canHalfClose() const { return false; }
    // Ends the sending side once the queued bytes are out.
    virtual void shutdownWrite() { }
    // Wakes and fails every use of the stream (termination, stop).
    virtual void abort() = 0;

    bool write(const std::string& s) { return write(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

    // Blocking forms for dials and handshakes.
    bool writeAllWithin(const std::string& data, const DialBudget& budget, std::string& error);
    bool flushWithin(const DialBudget& budget, std::string& error);
    bool readExactWithin(uint8_t* buf, size_t len, const DialBudget& budget, std::string& error);
};

class TcpStream : public Stream {
public:
    // Takes ownership of a connected socket and makes it non-blocking.
    explicit TcpStream(int fd);
    ~TcpStream() override;
    long readSome(uint8_t* buf, size_t len) override;
    bool write(const uint8_t* buf, size_t len) override;
    using Stream::write;
    bool flush() override;
    size_t pendingOutput() const override { return out_.size() - sent_; }
    int fd() const override { return fd_; }
    bool canHalfClose() const override { return true; }
    void shutdownWrite() override;
    void abort() override;

private:
    int fd_;
    std::string out_;
    size_t sent_ = 0;
    bool shutdownAfterFlush_ = false;
};

using StreamPtr = std::unique_ptr<Stream>;

// Resolves a host to a loopback address. The development core never leaves the machine, so
// only IP literals in 127.0.0.0/8 or ::1, "localhost" names and /etc/hosts loopback entries
// resolve; anything else fails with a message in `error`.
bool resolveLoopback(const std::string& host, std::string& ip, std::string& error);
bool isLoopbackIp(const std::string& ip);
bool isIpLiteral(const std::string& host);

// Connects within the budget. Returns a non-blocking socket, or -1 and fills `error`.
int connectTcp(const std::string& host, uint16_t port, const DialBudget& budget, std::string& error);

// Binds and listens (blocking socket). Returns -1 and fills `error` on failure; `boundPort`
// gets the real port (port 0 asks for a free one).
int listenTcp(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error);

} // namespace zyn
