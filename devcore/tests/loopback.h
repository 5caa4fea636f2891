#pragma once

// Loopback helpers for the core's tests: an echo server, small SOCKS5 and HTTP CONNECT
// clients, a configuration builder, reserved ports and child server processes. Every server
// binds port 0 itself and reports the port it got.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace loopback {

// Waits for a condition with a real-time upper bound (never a fixed sleep).
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A loopback port bound to port 0 with SO_REUSEPORT and held without listening: nobody else
// can take it, a connection to it is refused, and a server given "reuse_port" (ss-server,
// trojan) can bind it beside this socket.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

int connectTo(uint16_t port, const std::string& host = "127.0.0.1");
// What this process holds now: open descriptors and threads (from /proc/self).
size_t openDescriptors();
size_t threadCount();
bool sendAll(int fd, const std::string& data);
// Reads exactly n bytes (or until EOF/error); returns what arrived.
std::string readN(int fd, size_t n, int timeoutMs = 10000);
std::string readUntilClose(int fd, int timeoutMs = 10000);

// Echoes every byte back; closes its side after the peer's end of stream.
class EchoServer {
public:
    explicit EchoServer(const std::string& address = "127.0.0.1");
    ~EchoServer();
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_ { false };
    std::atomic<int> accepted_ { 0 };
    std::thread thread_;
};

// SOCKS5 CONNECT; returns the socket after a successful reply, else -1 with the reply code.
int socksConnect(uint16_t proxyPort, const std::string& host, uint16_t port, int* replyCode = nullptr, const std::string& user = {},
    const std::string& pass = {});
// HTTP CONNECT; returns the socket after a 200 answer, else -1 with the status.
int httpConnect(uint16_t proxyPort, const std::string& host, uint16_t port, int* status = nullptr, const std::string& basicAuth = {});

struct Inbound {
    std::string tag, kind;
    uint16_t port;
    nlohmann::json settings = nlohmann::json::object();
};
// A configuration document in the client's layout.
nlohmann::json config(const std::vector<Inbound>& inbounds, nlohmann::json proxy, nlohmann::json rules = nlohmann::json::array(),
    const std::string& ds = "in");
nlohmann::json directOutbound(const std::string& tag = "p0");
nlohmann::json shadowsocksOutbound(uint16_t port, const std::string& password, const std::string& method);
nlohmann::json trojanOutbound(uint16_t port, const std::string& password, const std::string& sni, bool allowInsecure);

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// A server program started for one test: stopped and waited for with a bound on every exit path.
using ChildProcess = testsupport::ChildProcess;

// Path of a Debian program, failing the test with a clear message when it is missing.
std::string requireProgram(const std::string& name, const std::string& package);

} // namespace loopback
