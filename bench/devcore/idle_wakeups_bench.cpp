// How often the core's threads wake while the client sits connected and idle: one
// WebSocket traffic feed open (the client keeps one while connected), nothing else going on,
// counted over a window from the context switches of every thread but the reader's.
//
// Counters: core_wakeups_per_s, the core's threads' wakeups per second; frames_per_s, the
// feed's pushes per second (the floor: each push wakes its worker once).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

constexpr auto kWindow = std::chrono::seconds(5);

// Voluntary and involuntary context switches of every thread of this process but one.
long long contextSwitchesExcept(pid_t skipped)
{
    long long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(skipped))
            continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

int openFeed(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect");
    const std::string request = "GET /api/v1/traffic/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
        head += c;
    if (head.compare(9, 3, "101") != 0)
        throw std::runtime_error("no upgrade: " + head);
    return fd;
}

void BM_IdleFeedWakeups(benchmark::State& state)
{
    void* core = dlopen(ZYNCORE_PATH, RTLD_NOW);
    if (!core) {
        state.SkipWithError(dlerror());
        return;
    }
    auto start = reinterpret_cast<int32_t (*)(uint16_t)>(dlsym(core, "zyn_cored_start"));
    auto stop = reinterpret_cast<int32_t (*)()>(dlsym(core, "zyn_cored_stop"));
    const int port = start(0);
    if (port <= 0) {
        state.SkipWithError("the traffic daemon did not start");
        return;
    }
    const int fd = openFeed(static_cast<uint16_t>(port));
    const pid_t reader = gettid();
    double wakeups = 0;
    double frames = 0;
    double seconds = 0;
    char buf[4096];
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        const long long before = contextSwitchesExcept(reader);
        for (auto now = began; now - began < kWindow; now = std::chrono::steady_clock::now()) {
            pollfd p { fd, POLLIN, 0 };
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kWindow - (now - began)).count();
            if (::poll(&p, 1, static_cast<int>(left)) > 0) {
                if (::recv(fd, buf, sizeof buf, 0) <= 0)
                    break;
                ++frames; // a push is one small frame, read in one go
            }
        }
        wakeups += double(contextSwitchesExcept(reader) - before);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    ::close(fd);
    stop();
    state.counters["core_wakeups_per_s"] = wakeups / seconds;
    state.counters["frames_per_s"] = frames / seconds;
}
BENCHMARK(BM_IdleFeedWakeups)->Iterations(3)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
