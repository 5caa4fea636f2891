// The connect's configuration build at scale, and a batch latency test through devcore.
//
// - BM_ConfigDocument: the whole document for one of 5,000 nodes (round robin) with 10,000
//   airport rule lines, next to BM_OutboundListOnly, the node's outbound list alone.
// - BM_LatencyBatch500: 500 nodes through libzyncore.so's probe exports; half point at a
//   loopback listener (must succeed), half at a closed port (must fail). Reports the wall
//   time and how many of the 500 results were right.

#include "app/nodes/config/proxy_config.h"
#include "app/nodes/core_outbounds.h"
#include "app/nodes/latency/latency_test.h"
#include "app/routing/section/core_routing_hooks.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <chrono>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kNodes = 5000;
constexpr int kRuleLines = 10000;

// Both node benchmarks build their nodes here: the document benchmark with invented host names,
// the latency batch with loopback ports. The index makes the name and the uuid text distinct, so
// node 7 is "Node 7" with "pw7".
ServerNode shadowsocksNode(int i, const QString& server, int port)
{
    ServerNodeExtras extras;
    extras.uuid = QStringLiteral("pw%1").arg(i);
    return ServerNode(server, QStringLiteral("Node %1").arg(i), port, QStringLiteral("shadowsocks"), Json { { "cipher", "aes-128-gcm" } },
        std::move(extras));
}

// Built on first use and kept for the whole process, so both configuration benchmarks walk the
// same list. Ports repeat every 1,000 nodes, but hosts do not: node 1000 has port 8000 again with
// host h1000.example.
const QList<ServerNode>& nodes()
{
    static const QList<ServerNode> list = [] {
        QList<ServerNode> out;
        for (int i = 0; i < kNodes; ++i)
            out.push_back(shadowsocksNode(i, QStringLiteral("h%1.example").arg(i), 8000 + i % 1000));
        return out;
    }();
    return list;
}

// Deals the lines out in turn, so each of the four kinds gets 2,500 of the 10,000.
AirportRuleSnapshot airportRules()
{
    AirportRuleSnapshot rules;
    for (int i = 0; i < kRuleLines; ++i) {
        const QString n = QString::number(i);
        switch (i % 4) {
        case 0:
            rules.directDomains << QStringLiteral("d%1.example").arg(n);
            break;
        case 1:
            rules.proxyDomains << QStringLiteral("p%1.example").arg(n);
            break;
        case 2:
            rules.blockDomains << QStringLiteral("b%1.example").arg(n);
            break;
        default:
            rules.proxyIps << QStringLiteral("10.%1.%2.0/24").arg(i / 256 % 256).arg(i % 256);
            break;
        }
    }
    return rules;
}

void BM_ConfigDocument(benchmark::State& state)
{
    const AirportRuleSnapshot rules = airportRules();
    // The routing rules' own parser and overlap logs, as a connect uses them.
    const CoreRoutingHooks hooks = routingRulesHooks();
    size_t bytes = 0;
    int i = 0;
    for (auto _ : state) {
        // The index wraps after the last node, so iteration 5,000 uses node 0 again. Inputs and
        // effects are new each time, so nothing collected for one document reaches the next.
        ProxyConfigInputs inputs(nodes()[i++ % kNodes]);
        inputs.airportRules = rules;
        CoreRoutingEffects effects;
        const QString text = compactJsonText(ProxyConfig::assemble(inputs, {}, 0, hooks, effects));
        // Length of the latest document in UTF-16 units, not encoded bytes, hence the counter's
        // name.
        bytes = size_t(text.size());
        benchmark::DoNotOptimize(text);
    }
    state.counters["document_chars"] = double(bytes);
}
BENCHMARK(BM_ConfigDocument)->Unit(benchmark::kMillisecond);

void BM_OutboundListOnly(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(compactJsonText(buildCoreOutbounds(nodes()[i++ % kNodes])));
}
BENCHMARK(BM_OutboundListOnly)->Unit(benchmark::kMicrosecond);

// Listens on a loopback port chosen by the kernel: the address leaves the port at zero, and
// getsockname reads back the real one. Nothing ever calls accept. The kernel completes handshakes
// by itself up to the backlog, and 1,024 leaves ample room for the batch's 250 nodes on this port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(fd, 1024);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
};

void BM_LatencyBatch500(benchmark::State& state)
{
    Listener open;
    uint16_t closedPort = 0;
    {
        // The open listener already holds its port at this point, so the kernel cannot hand out
        // the same number for the closed one.
        Listener closed; // bound then released: nothing listens there afterwards
        closedPort = closed.port;
    }
    // Starts from the process's own neighbours and replaces those that would bring in outside
    // state: the core comes from a path fixed at build time, nodes pass through unchanged, and no
    // resolver answers or service DNS servers are supplied.
    LatencyTestNeighbours n = LatencyTestNeighbours::forProcess();
    n.loadCore = [] { return Future<std::optional<QString>>::ready(QStringLiteral(ZYNCORE_PATH)); };
    n.entryPoolProbeNode = [](const ServerNode& node) { return Future<ServerNode>::ready(node); };
    n.resolveWithApp = [](const QString&) { return Future<QStringList>::ready({}); };
    n.serviceDnsList = [] { return QStringList(); };
    LatencyTest test(n);
    int right = 0;
    for (auto _ : state) {
        // The batch is shared with the test, which leaves each node's result in the list, where
        // the loop below reads it by index. A new list per iteration keeps earlier results out.
        auto batch = std::make_shared<QList<ServerNode>>();
        for (int i = 0; i < 500; ++i)
            batch->push_back(shadowsocksNode(i, QStringLiteral("127.0.0.1"), i % 2 == 0 ? open.port : closedPort));
        Future<void> done = test.runBatch(batch);
        QDeadlineTimer limit(600000);
        // Turns this thread's event loop while waiting, so work posted to it can run. The limit of
        // 600,000 ms, ten minutes, keeps a batch that never settles from hanging the run.
        while (!done.isReady() && !limit.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        right = 0;
        for (int i = 0; i < batch->size(); ++i) {
            const auto& latency = (*batch)[i].probe().latencyMs;
            // A missing or negative latency counts as a failure. Even indexes must succeed and odd
            // ones must fail, the same parity that chose the ports, so a fully correct batch
            // scores 500.
            const bool succeeded = latency && *latency >= 0;
            right += (succeeded == (i % 2 == 0)) ? 1 : 0;
        }
    }
    state.counters["results_right"] = right;
}
// Wall time is used because a probe mostly waits on sockets, which CPU time would not show.
BENCHMARK(BM_LatencyBatch500)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The latency batch pumps events through the application object, so it must exist before the
    // benchmarks run.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
