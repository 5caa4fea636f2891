// A 50,000-node subscription from download to nodes in the service: the node subscription
// service fetching a Clash document over loopback HTTP (served from its own thread), parsing it
// on its worker, caching the list and writing the signed-in user's snapshot, next to the parse
// alone on the calling thread. The
// counter max_stall_ms is the longest gap the main thread's 1 ms timer saw during the fetch;
// max_busy_ms is the most CPU time the main thread spent between two of its ticks.
#include "app/nodes/node_subscription_service.h"
#include "app/nodes/subscription_sources.h"
#include "app/storage/session_cache.h"
#include "app/transport/tether_client.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_secure_storage.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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

void BM_FetchThroughTheService(benchmark::State& state)
{
    LoopbackServer server;
    const QString url = QStringLiteral("http://127.0.0.1:%1/sub?flag=clash").arg(server.port());
    TetherClient tether;
    double worstStall = 0;
    double worstBusy = 0;
    for (auto _ : state) {
        SessionCache sessions;
        FakeSecureStorage storage;
        // A signed-in user, so the fetch also writes its snapshot, as the client's does.
        storage.put(QStringLiteral("user_id"), QStringLiteral("bench-user"));
        storage.put(QStringLiteral("auth_api_token"), QStringLiteral("bench-token"));
        storage.put(QStringLiteral("device_id"), QStringLiteral("bench-device"));
        auto prefs = std::make_shared<FakePreferencesStore>();
        NodeSubscriptionService::Dependencies deps;
        deps.sessions = &sessions;
        deps.storage = &storage;
        deps.airportId = [] { return QStringLiteral("AIRPORT_3B71E9D04A62"); };
        deps.rawSubscriptionSource = [url](bool) -> QCoro::Task<QString> { co_return QString(url); };
        deps.httpGet = [&tether](QString u, HttpHeaders h) { return tether.get(std::move(u), std::move(h)); };
        deps.preferences = [prefs] { return Future<std::shared_ptr<PreferencesStore>>::ready(prefs); };
        deps.random = [] { return 0.5; };
        deps.transportMode = QStringLiteral("legacy");
        NodeSubscriptionService service(deps);

        QElapsedTimer sinceTick;
        qint64 longest = 0;
        qint64 busiest = 0;
        qint64 cpuAtTick = mainThreadCpuNs();
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
            longest = std::max(longest, sinceTick.nsecsElapsed());
            sinceTick.restart();
            const qint64 cpu = mainThreadCpuNs();
            busiest = std::max(busiest, cpu - cpuAtTick);
            cpuAtTick = cpu;
        });
        sinceTick.start();
        ticker.start();
        const Future<QList<ServerNode>> fetch = service.fetchNodes(true);
        while (!fetch.isReady())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        ticker.stop();
        longest = std::max(longest, sinceTick.nsecsElapsed());
        if (fetch.hasError() || fetch.result().size() != kNodes || !sessions.nodes() || sessions.nodes()->size() != kNodes)
            state.SkipWithError("the fetch did not deliver the nodes");
        if (!storage.contains(QStringLiteral("subscription_nodes_snapshot")))
            state.SkipWithError("the fetch did not write its snapshot");
        worstStall = std::max(worstStall, double(longest) / 1e6);
        worstBusy = std::max(worstBusy, double(std::max(busiest, mainThreadCpuNs() - cpuAtTick)) / 1e6);
    }
    state.counters["max_stall_ms"] = worstStall;
    state.counters["max_busy_ms"] = worstBusy;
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
