// A 50,000-node subscription from download to nodes in the service: the node subscription
// service fetching a Clash document over loopback HTTP (served from its own thread), parsing it
// on its worker, caching the list and writing the signed-in user's snapshot into the real
// secure storage over a preferences file, next to the parse alone on the calling thread. The
// counter max_stall_ms is the longest gap the main thread's 1 ms timer saw during the fetch;
// max_busy_ms is the most CPU time the main thread spent between two of its ticks;
// max_blocked_ms the longest it waited between two ticks neither running nor ready to run (on
// a lock, a page, a file: what a loaded machine's scheduling does not explain; its own sleep
// between ticks counts, about 1 ms); nodes_cached_ms is when the list reached the session
// cache, before the snapshot is written.
#include "app/api/secure_storage_access.h"
#include "app/nodes/node_subscription_service.h"
#include "app/nodes/subscription_sources.h"
#include "app/platform/json_preferences_store.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/session_cache.h"
#include "app/transport/tether_client.h"
#include "tests/support/fake_preferences_store.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr int kNodes = 50000;

// CPU time of the calling (main) thread: unlike the wall-clock gap it does not grow when a
// loaded machine keeps the thread waiting for a core.
qint64 mainThreadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The calling thread's time on a core plus its time ready but waiting for one, in ns, from
// the scheduler's own account (/proc/thread-self/schedstat: run, run-queue wait, slices).
class SchedulerAccount {
public:
    SchedulerAccount()
        : m_fd(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC))
    {
    }
    ~SchedulerAccount()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SchedulerAccount(const SchedulerAccount&) = delete;
    SchedulerAccount& operator=(const SchedulerAccount&) = delete;

    qint64 runningOrReadyNs() const
    {
        char text[96] = {};
        if (m_fd < 0 || ::pread(m_fd, text, sizeof text - 1, 0) <= 0)
            return 0;
        unsigned long long running = 0;
        unsigned long long ready = 0;
        if (std::sscanf(text, "%llu %llu", &running, &ready) != 2)
            return 0;
        return qint64(running + ready);
    }

private:
    int m_fd;
};

const std::string& clashBody()
{
    static const std::string body = [] {
        std::string text = "proxies:\n";
        for (int i = 0; i < kNodes; ++i)
            text += "  - {name: bench-" + std::to_string(i) + ", type: ss, server: 127.0.0.1, port: " + std::to_string(20000 + i % 40000)
                + ", cipher: chacha20-ietf-poly1305, password: bench-password}\n";
        return text;
    }();
    return body;
}

// Answers every request on its own thread with the body; one connection at a time.
class LoopbackServer {
public:
    LoopbackServer()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_socket, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        m_stop = true;
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    void serve()
    {
        const std::string& body = clashBody();
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/yaml\r\nConnection: close\r\nETag: \"bench\"\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n";
        while (!m_stop) {
            const int client = ::accept(m_socket, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, size_t(n));
            }
            const std::string reply = head + body;
            size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t n = ::write(client, reply.data() + sent, reply.size() - sent);
                if (n <= 0)
                    break;
                sent += size_t(n);
            }
            ::close(client);
        }
    }

    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

void BM_ParseAlone(benchmark::State& state)
{
    const QString text = QString::fromStdString(clashBody());
    for (auto _ : state) {
        const QList<ServerNode> nodes = parseContentForWorker(text);
        if (nodes.size() != kNodes)
            state.SkipWithError("wrong node count");
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}

// Runs the event loop, as the client does, until future is settled.
template <typename T> void settle(const Future<T>& future)
{
    if (future.isReady())
        return;
    QEventLoop loop;
    future.onReady([&loop] { loop.quit(); });
    loop.exec();
}

// The real secure storage over a preferences file of its own, with a signed-in user.
struct SignedInStorage {
    QTemporaryDir dir;
    std::shared_ptr<PreferencesStore> prefs = JsonPreferencesStore::open(dir.filePath(QStringLiteral("preferences.json")));
    std::unique_ptr<SecureStorageService> service;
    std::unique_ptr<SecureStorageAccess> access;

    SignedInStorage()
    {
        SecureStorageService::Dependencies deps;
        deps.preferences = [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(prefs); };
        deps.journal = [](const QString&, const QString&) {};
        service = std::make_unique<SecureStorageService>(std::move(deps));
        access = SecureStorageAccess::forwardingTo(*service);
        settle(service->ready());
        settle(service->write(QStringLiteral("user_id"), QStringLiteral("bench-user")));
        settle(service->write(QStringLiteral("auth_api_token"), QStringLiteral("bench-token")));
        settle(service->write(QStringLiteral("device_id"), QStringLiteral("bench-device")));
    }
};

void BM_FetchThroughTheService(benchmark::State& state)
{
    LoopbackServer server;
    const QString url = QStringLiteral("http://127.0.0.1:%1/sub?flag=clash").arg(server.port());
    TetherClient tether;
    SignedInStorage storage;
    // One cache for every fetch, as in the client: from the second fetch on, the nodes, the
    // body and the snapshot each replace the previous fetch's.
    SessionCache sessions;
    double worstStall = 0;
    double worstBusy = 0;
    double worstBlocked = 0;
    const SchedulerAccount scheduler;
    double cachedSum = 0;
    for (auto _ : state) {
        auto prefs = std::make_shared<FakePreferencesStore>();
        NodeSubscriptionService::Dependencies deps;
        deps.sessions = &sessions;
        deps.storage = storage.access.get();
        deps.airportId = [] { return QStringLiteral("AIRPORT_3B71E9D04A62"); };
        deps.rawSubscriptionSource = [url](bool) -> QCoro::Task<QString> { co_return QString(url); };
        deps.httpGet = [&tether](QString u, HttpHeaders h) { return tether.get(std::move(u), std::move(h)); };
        deps.preferences = [prefs] { return Future<std::shared_ptr<PreferencesStore>>::ready(prefs); };
        deps.random = [] { return 0.5; };
        deps.transportMode = QStringLiteral("legacy");
        NodeSubscriptionService service(deps);

        QElapsedTimer sinceTick;
        QElapsedTimer sinceStart;
        qint64 longest = 0;
        qint64 busiest = 0;
        qint64 mostBlocked = 0;
        qint64 cachedAt = -1;
        // Only the address: holding the old list would spare the fetch its release.
        const ServerNode* previousData = [&] {
            const std::optional<QList<ServerNode>> previous = sessions.nodes<QList<ServerNode>>();
            return previous ? previous->constData() : nullptr;
        }();
        const auto cached = [&] {
            const std::optional<QList<ServerNode>> now = sessions.nodes<QList<ServerNode>>();
            return now && now->constData() != previousData;
        };
        qint64 cpuAtTick = mainThreadCpuNs();
        qint64 scheduledAtTick = scheduler.runningOrReadyNs();
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
            const qint64 gap = sinceTick.nsecsElapsed();
            longest = std::max(longest, gap);
            sinceTick.restart();
            const qint64 scheduled = scheduler.runningOrReadyNs();
            mostBlocked = std::max(mostBlocked, gap - (scheduled - scheduledAtTick));
            scheduledAtTick = scheduled;
            const qint64 cpu = mainThreadCpuNs();
            busiest = std::max(busiest, cpu - cpuAtTick);
            cpuAtTick = cpu;
            if (cachedAt < 0 && cached())
                cachedAt = sinceStart.nsecsElapsed();
        });
        sinceStart.start();
        sinceTick.start();
        ticker.start();
        const Future<QList<ServerNode>> fetch = service.fetchNodes(true);
        settle(fetch);
        ticker.stop();
        longest = std::max(longest, sinceTick.nsecsElapsed());
        if (fetch.hasError() || fetch.result().size() != kNodes || !sessions.nodes<QList<ServerNode>>()
            || sessions.nodes<QList<ServerNode>>()->size() != kNodes)
            state.SkipWithError("the fetch did not deliver the nodes");
        if (!storage.prefs->contains(QStringLiteral("secure_subscription_nodes_snapshot")))
            state.SkipWithError("the fetch did not write its snapshot");
        worstStall = std::max(worstStall, double(longest) / 1e6);
        worstBusy = std::max(worstBusy, double(std::max(busiest, mainThreadCpuNs() - cpuAtTick)) / 1e6);
        worstBlocked = std::max(worstBlocked, double(mostBlocked) / 1e6);
        cachedSum += double(cachedAt < 0 ? sinceStart.nsecsElapsed() : cachedAt) / 1e6;
    }
    state.counters["max_stall_ms"] = worstStall;
    state.counters["max_busy_ms"] = worstBusy;
    state.counters["max_blocked_ms"] = worstBlocked;
    state.counters["nodes_cached_ms"] = cachedSum / double(std::max<qint64>(state.iterations(), 1));
    state.SetItemsProcessed(state.iterations() * kNodes);
}

BENCHMARK(BM_ParseAlone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchThroughTheService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
