#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace zyn {

// The local traffic API on 127.0.0.1: GET /api/v1/traffic and the WebSocket feed
// /api/v1/traffic/ws, which pushes the traffic document at once and then every second.
// With TARNWELL_CORED_HMAC_SECRET set (read at start) every request must carry a fresh
// X-Cored-Timestamp and a matching X-Cored-Auth. stop() closes WebSockets with code 1000.
// start() and stop() may be called from any thread at any time; they take turns. At most
// kMaxClients connections are served at once; one more is closed at once. Client frames must
// be masked (RFC 6455); an unmasked one closes the feed with 1002.
class TrafficDaemon {
public:
    static constexpr int kMaxClients = 32;
    ~TrafficDaemon();
    int start(uint16_t port); // the port, or a negative code
    int stop();
    int port() const { return port_.load(); }

    // "v1\nGET\n<path>\n<timestamp>" signed with HMAC-SHA256, lower-case hex.
    static std::string sign(const std::string& secret, const std::string& path, const std::string& timestamp);

private:
    void acceptLoop();
    void serve(int fd);
    void serveWebSocket(int fd, const std::string& key);
    bool authorized(const std::string& path, const std::string& ts, const std::string& auth, std::string& why) const;

    std::mutex turns_; // one start() or stop() at a time
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<int> port_ { -1 };
    std::atomic<bool> stopping_ { false };
    // Readable once stop() has begun: WebSocket workers wait on it beside their client.
    int stopEvent_ = -1;
    int listenFd_ = -1;
    std::thread acceptThread_;
    int workers_ = 0;
    std::string secret_;
};

} // namespace zyn
