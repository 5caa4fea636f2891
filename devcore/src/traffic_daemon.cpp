#include "traffic_daemon.h"

#include "core_runtime.h"
#include "stream.h"
#include "text_util.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace zyn {

namespace {

constexpr long long kClockSkewSeconds = 300;

bool sendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string wsFrame(uint8_t opcode, const std::string& payload)
{
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
        f.push_back(126);
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        f.push_back(127);
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xFF));
    }
    return f + payload;
}

std::string closeFrame(uint16_t code)
{
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xFF));
    return wsFrame(0x8, p);
}

std::string trim(const std::string& s)
{
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string {} : s.substr(b, e - b + 1);
}

std::string base64(const unsigned char* data, size_t len)
{
    std::string out(4 * ((len + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    return out;
}

std::string httpResponse(const std::string& status, const std::string& type, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

TrafficDaemon::~TrafficDaemon()
{
    stop();
}

std::string TrafficDaemon::sign(const std::string& secret, const std::string& path, const std::string& timestamp)
{
    const std::string message = "v1\nGET\n" + path + "\n" + timestamp;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(message.data()),
        message.size(), mac, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[mac[i] >> 4]);
        out.push_back(hex[mac[i] & 15]);
    }
    return out;
}

int TrafficDaemon::start(uint16_t port)
{
    std::lock_guard turn(turns_);
    std::lock_guard g(lock_);
    if (port_ > 0)
        return port_;
    const char* secret = std::getenv("TARNWELL_CORED_HMAC_SECRET");
    secret_ = secret ? secret : "";
    std::string error;
    uint16_t bound = 0;
    stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent_ < 0) {
        CoreRuntime::instance().setLastError(std::string("zyn_cored_start: eventfd: ") + std::strerror(errno));
        return -1;
    }
    listenFd_ = listenTcp("127.0.0.1", port, bound, error);
    if (listenFd_ < 0) {
        ::close(stopEvent_);
        stopEvent_ = -1;
        CoreRuntime::instance().setLastError("zyn_cored_start: " + error);
        return -1;
    }
    stopping_ = false;
    try {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error& e) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::close(stopEvent_);
        stopEvent_ = -1;
        CoreRuntime::instance().setLastError(std::string("zyn_cored_start: cannot start its thread: ") + e.what());
        return -1;
    }
    port_ = bound;
    CoreRuntime::instance().log(
        "[Cored] listening on 127.0.0.1:" + std::to_string(bound) + (secret_.empty() ? " (unsigned)" : " (HMAC required)"));
    return bound;
}

int TrafficDaemon::stop()
{
    std::lock_guard turn(turns_);
    std::unique_lock g(lock_);
    if (port_ <= 0)
        return 0;
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t signalled = ::write(stopEvent_, &one, sizeof one);
    wake_.notify_all();
    g.unlock();
    if (acceptThread_.joinable())
        acceptThread_.join();
    g.lock();
    // Workers see the stop flag, send their close frames and leave; plain requests are short.
    wake_.wait(g, [this] { return workers_ == 0; });
    ::close(listenFd_);
    listenFd_ = -1;
    // No worker is left to wait on it.
    ::close(stopEvent_);
    stopEvent_ = -1;
    port_ = -1;
    CoreRuntime::instance().log("[Cored] stopped");
    return 0;
}

void TrafficDaemon::acceptLoop()
{
    bool starved = false;
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_)
                break;
            // Out of descriptors (or memory): wait a little and go on; the port stays served.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (!starved)
                    CoreRuntime::instance().log(std::string("[Cored] accept failed: ") + std::strerror(errno) + "; retrying");
                starved = true;
                ::poll(nullptr, 0, 100);
            }
            continue;
        }
        starved = false;
        std::lock_guard g(lock_);
        if (stopping_) {
            ::close(fd);
            break;
        }
        if (workers_ >= kMaxClients) {
            ::close(fd);
            continue;
        }
        ++workers_;
        try {
            std::thread([this, fd] {
                serve(fd);
                ::close(fd);
                std::lock_guard done(lock_);
                if (--workers_ == 0)
                    wake_.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            --workers_;
            ::close(fd);
        }
    }
}

bool TrafficDaemon::authorized(const std::string& path, const std::string& ts, const std::string& auth, std::string& why) const
{
    if (secret_.empty())
        return true;
    if (ts.empty() || auth.empty()) {
        why = "missing X-Cored-Timestamp or X-Cored-Auth";
        return false;
    }
    long long stamp = 0;
    try {
        size_t used = 0;
        stamp = std::stoll(ts, &used);
        if (used != ts.size())
            throw std::invalid_argument("ts");
    } catch (...) {
        why = "X-Cored-Timestamp is not whole seconds";
        return false;
    }
    const long long now = unixMillis() / 1000;
    if (stamp < now - kClockSkewSeconds || stamp > now + kClockSkewSeconds) {
        why = "X-Cored-Timestamp is stale";
        return false;
    }
    const std::string expected = sign(secret_, path, ts);
    if (auth.size() != expected.size() || CRYPTO_memcmp(auth.data(), expected.data(), expected.size()) != 0) {
        why = "X-Cored-Auth does not match";
        return false;
    }
    return true;
}

void TrafficDaemon::serve(int fd)
{
    timeval tv { 5, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > 16 * 1024)
            return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        head.append(buf, static_cast<size_t>(n));
    }
    auto lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
        sendAll(fd, httpResponse("400 Bad Request", "text/plain", "bad request\n"));
        return;
    }
    const std::string method = requestLine.substr(0, sp1);
    std::string path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    if (auto q = path.find('?'); q != std::string::npos)
        path.resize(q);
    std::string ts, auth, upgrade, wsKey;
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == std::string::npos || e == pos)
            break;
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lower(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if (name == "x-cored-timestamp")
            ts = value;
        else if (name == "x-cored-auth")
            auth = value;
        else if (name == "upgrade")
            upgrade = lower(value);
        else if (name == "sec-websocket-key")
            wsKey = value;
    }
    if (path != "/api/v1/traffic" && path != "/api/v1/traffic/ws") {
        sendAll(fd, httpResponse("404 Not Found", "text/plain", "not found\n"));
        return;
    }
    if (method != "GET") {
        sendAll(fd, httpResponse("405 Method Not Allowed", "text/plain", "GET only\n"));
        return;
    }
    std::string why;
    if (!authorized(path, ts, auth, why)) {
        sendAll(fd, httpResponse("401 Unauthorized", "text/plain", "unauthorized: " + why + "\n"));
        return;
    }
    if (path == "/api/v1/traffic") {
        sendAll(fd, httpResponse("200 OK", "application/json", CoreRuntime::instance().trafficDocument().dump()));
        return;
    }
    if (upgrade != "websocket" || wsKey.empty()) {
        sendAll(fd, httpResponse("426 Upgrade Required", "text/plain", "WebSocket upgrade required\n"));
        return;
    }
    serveWebSocket(fd, wsKey);
}

void TrafficDaemon::serveWebSocket(int fd, const std::string& key)
{
    const std::string accept = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[20];
    EVP_Digest(accept.data(), accept.size(), sha, nullptr, EVP_sha1(), nullptr);
    if (!sendAll(fd,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + base64(sha, 20)
                + "\r\n\r\n"))
        return;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        if (stopping_) {
            sendAll(fd, closeFrame(1000));
            ::shutdown(fd, SHUT_WR);
            return;
        }
        if (std::chrono::steady_clock::now() >= next) {
            if (!sendAll(fd, wsFrame(0x1, CoreRuntime::instance().trafficDocument().dump())))
                return;
            next += std::chrono::seconds(1);
        }
        // Sleep until a client frame, the next push or stop(), whichever comes first.
        const auto untilPush = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
        pollfd p[2] = { { fd, POLLIN, 0 }, { stopEvent_, POLLIN, 0 } };
        int pr = ::poll(p, 2, static_cast<int>(std::max<long long>(untilPush, 0)));
        if (pr > 0 && (p[1].revents & POLLIN))
            continue; // stopping_ is set: the loop's head sends the close frame
        if (pr > 0) {
            uint8_t hdr[2];
            if (::recv(fd, hdr, 2, MSG_WAITALL) != 2)
                return;
            const uint8_t opcode = hdr[0] & 0x0F;
            uint64_t len = hdr[1] & 0x7F;
            if (len == 126 || len == 127) {
                uint8_t ext[8];
                const int n = len == 126 ? 2 : 8;
                if (::recv(fd, ext, n, MSG_WAITALL) != n)
                    return;
                len = 0;
                for (int i = 0; i < n; ++i)
                    len = (len << 8) | ext[i];
            }
            if (len > 64 * 1024)
                return;
            if (!(hdr[1] & 0x80)) {
                // A client frame without a mask is a protocol error (RFC 6455, 5.1).
                sendAll(fd, closeFrame(1002));
                ::shutdown(fd, SHUT_WR);
                return;
            }
            uint8_t mask[4] = {};
            if (::recv(fd, mask, 4, MSG_WAITALL) != 4)
                return;
            std::string payload(len, '\0');
            if (len && ::recv(fd, payload.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len))
                return;
            for (size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
            if (opcode == 0x8) {
                sendAll(fd, closeFrame(1000));
                return;
            }
            if (opcode == 0x9)
                sendAll(fd, wsFrame(0xA, payload));
        } else if (pr < 0 && errno != EINTR) {
            return;
        }
    }
}

} // namespace zyn
