// Bulk throughput through the core's SOCKS listener against a direct loopback copy to the
// same sink, measured in the same run; the ratio is reported as a counter.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// 64 MiB, which is 256 full blocks of the 256 KiB that pump offers at a time.
constexpr size_t kTransfer = 64u * 1024 * 1024;

// Binds to port 0 so the kernel picks a free one, then reads it back with getsockname into port,
// in host byte order. The caller owns the returned socket.
int listenLoopback(uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connectTo(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect");
    // Turns off Nagle's algorithm, so the small SOCKS handshake messages and the tail of a
    // transfer are not held back.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads and discards until end of stream, then closes.
class Sink {
public:
    // port_ is declared before fd_, so its initial 0 is set before listenLoopback stores the real
    // port. In the reverse order that 0 would overwrite it.
    Sink()
        : fd_(listenLoopback(port_))
    {
        thread_ = std::thread([this] {
            for (;;) {
                // The destructor's shutdown makes this accept fail, which ends the thread and lets
                // join return.
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                // The detached thread holds its own socket and buffer and nothing of the Sink, so
                // it may outlive it.
                std::thread([c] {
                    std::vector<char> buf(256 * 1024);
                    while (::recv(c, buf.data(), buf.size(), 0) > 0) { }
                    ::close(c);
                }).detach();
            }
        });
    }
    ~Sink()
    {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    uint16_t port_ = 0;
    int fd_;
    std::thread thread_;
};

// Resolves the exports once. The library handle is not closed, so the function pointers stay
// valid.
struct Core {
    Core()
    {
        void* h = dlopen(ZYNCORE_PATH, RTLD_NOW);
        if (!h)
            throw std::runtime_error(dlerror());
        begin = reinterpret_cast<int32_t (*)(const char*)>(dlsym(h, "zyn_begin"));
        end = reinterpret_cast<int32_t (*)()>(dlsym(h, "zyn_end"));
        capabilities = reinterpret_cast<char* (*)()>(dlsym(h, "zyn_capabilities"));
        release = reinterpret_cast<void (*)(char*)>(dlsym(h, "zyn_frs"));
    }
    // The port the listener configured with port 0 got.
    uint16_t listenerPort() const
    {
        char* text = capabilities();
        const auto caps = nlohmann::json::parse(text);
        // The parsed value has its own copy of the data, so the text can be released before the
        // port is read.
        release(text);
        return caps["inbound_family"]["active_listeners"][0]["port"].get<uint16_t>();
    }
    int32_t (*begin)(const char*);
    int32_t (*end)();
    char* (*capabilities)();
    void (*release)(char*);
};

// Performs a SOCKS5 handshake without authentication and returns a socket already connected
// through the proxy to target on 127.0.0.1. The port goes out high byte first: 8080 is sent as
// 0x1F, 0x90.
int socksTunnel(uint16_t proxy, uint16_t target)
{
    int fd = connectTo(proxy);
    char r[16];
    ::send(fd, "\x05\x01\x00", 3, 0);
    ::recv(fd, r, 2, MSG_WAITALL);
    unsigned char req[10]
        = { 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target & 0xFF) };
    ::send(fd, req, sizeof req, 0);
    // The reply to an IPv4 connect is 10 bytes long, and its second byte is 0 on success.
    if (::recv(fd, r, 10, MSG_WAITALL) != 10 || r[1] != 0)
        throw std::runtime_error("socks connect refused");
    return fd;
}

// Sends the whole transfer and waits until the far side has closed; returns seconds.
double pump(int fd)
{
    static const std::vector<char> block(256 * 1024, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (sent < kTransfer) {
        // send may accept less than offered, so the loop counts what was taken and caps the last
        // piece at the remainder. MSG_NOSIGNAL turns a closed peer into an error return instead of
        // a SIGPIPE.
        ssize_t n = ::send(fd, block.data(), std::min(block.size(), kTransfer - sent), MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send");
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    // The Sink closes after reading to end of stream, so waiting for that close makes the time
    // cover delivery, not just filling socket buffers.
    while (::recv(fd, &c, 1, 0) > 0) { }
    ::close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SocksVersusDirect(benchmark::State& state)
{
    Sink sink;
    Core core;
    nlohmann::json cfg = { { "I", { { { "t", "b1" }, { "p", 0 }, { "l", "127.0.0.1" }, { "c", "b1" }, { "s", { { "au", "noauth" } } } } } },
        { "O", { { { "c", "b3" }, { "t", "p0" } }, { { "c", "b3" }, { "t", "d0" } }, { { "c", "b4" }, { "t", "x0" } } } },
        { "R", { { "ds", "in" }, { "rl", nlohmann::json::array() } } } };
    if (core.begin(cfg.dump().c_str()) != 0) {
        state.SkipWithError("zyn_begin failed");
        return;
    }
    // Can be read only after begin has succeeded, as the port is chosen when the listener starts.
    const uint16_t socks = core.listenerPort();
    double direct = 0, proxied = 0;
    for (auto _ : state) {
        direct += pump(connectTo(sink.port()));
        // The tunnel is set up before pump starts its clock, so the handshake is not timed.
        proxied += pump(socksTunnel(socks, sink.port()));
    }
    core.end();
    // Total MiB in one direction of comparison: 5 iterations give 320. If direct took 0.2 s and
    // proxied 0.8 s, the rates are 1600 and 400 MiB/s and the ratio is 0.25.
    const double mb = static_cast<double>(kTransfer) / (1024 * 1024) * static_cast<double>(state.iterations());
    state.counters["direct_MiBps"] = mb / direct;
    state.counters["socks_MiBps"] = mb / proxied;
    state.counters["socks_to_direct_ratio"] = direct / proxied;
    state.SetBytesProcessed(static_cast<int64_t>(kTransfer) * state.iterations() * 2);
}
BENCHMARK(BM_SocksVersusDirect)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
