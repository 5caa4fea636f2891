#pragma once

// Node latency through the core: one probe of one node for the liveness check and the entry
// pool, and the batch test over a node list that writes each node's result as it arrives.
// Probe hosts are resolved ahead of a batch so the core need not look names up mid-probe.
//
// Threads: main thread. Probes run in workers that share nothing with it; a worker inside the
// core is never killed: at the deadline or on cancelBatches() it is told to stop taking jobs,
// its probe in flight is asked to end, and whatever it reports after the batch ended is dropped.

#include "app/nodes/latency/direct_dns_resolver.h"
#include "app/nodes/latency/latency_probe_result.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class HttpRequestClient;

struct LatencyTestNeighbours {
    // Loads and sets up the core; the library path probes open, or none when it cannot load.
    std::function<Future<std::optional<QString>>()> loadCore;
    // One blocking probe on a worker thread (LatencyProbeResult JSON or none).
    std::function<std::optional<Json>(
        const QString& libraryPath, const QString& outboundJson, int timeoutMs, const std::function<bool()>& shouldCancel)>
        probe;
    // The copy of a node that dials its entry-pool member; the node itself without one.
    std::function<Future<ServerNode>(const ServerNode& node)> entryPoolProbeNode;
    // The application's own resolver.
    std::function<Future<QStringList>(const QString& host)> resolveWithApp;
    // The service configuration's "dns_list".
    std::function<QStringList()> serviceDnsList;
    // KilnCoreService.extendBypassForLatencyBatch (the TUN session's): runs the step with the
    // addresses let past a running TUN; without it the step just runs.
    using BypassExtender = std::function<Future<void>(const QStringList& addresses, std::function<Future<void>()> step)>;
    BypassExtender extendBypass;
    DirectDnsResolver::Servers directServers;
    Clock* clock = nullptr;

    static LatencyTestNeighbours forProcess();
    // The connection layer owns the process's TUN session and installs its extender when it
    // creates the session; until then no tunnel runs, so a batch's step just runs.
    static void installProcessBypassExtender(BypassExtender extender);
};

class LatencyTest {
public:
    using ResultCallback = std::function<void(const ServerNode& node, std::optional<qint64> latencyMs)>;

    explicit LatencyTest(LatencyTestNeighbours neighbours);
    static LatencyTest& instance();

    // The local HTTP listener port of the last connect.
    int httpPort() const { return m_httpPort; }
    void setHttpPort(int port) { m_httpPort = port; }
    // The entry pool hands in its resolver once it exists (above this layer).
    void setEntryPoolProbeNode(std::function<Future<ServerNode>(const ServerNode& node)> resolve)
    {
        m_n.entryPoolProbeNode = std::move(resolve);
    }
    bool coreLoaded() const { return m_coreLoaded; }
    const std::optional<QString>& libraryPath() const { return m_libraryPath; }

    Future<bool> loadCore();
    // For the speed test while a tunnel is up: each request goes through the HTTP listener,
    // at the port httpPort() holds when the request is sent; 6 s to connect. The client must
    // not outlive this object.
    std::unique_ptr<HttpRequestClient> createProxiedHttpClient();
    // One probe of node in a one-shot worker; none when the core cannot load or the probe fails.
    // Throws NodeStateError when the node has no outbound description.
    Future<std::optional<Json>> probeLiveness(const ServerNode& node, int timeoutMs);

    // Probes every node and writes its probe-result fields; onResult follows each result.
    // Fails with NodeStateError "Kiln FFI initialization failed for latency test".
    Future<void> runBatch(std::shared_ptr<QList<ServerNode>> nodes, ResultCallback onResult = {});
    // Stops the running batches: no further jobs start and probes in flight are asked to end.
    void cancelBatches();

    static void applyResult(ServerNode& node, const std::optional<LatencyProbeResult>& result);
    static void swapHostForIp(Json& description, const QHash<QString, QString>& resolved);

    // The job lists of a batch over n nodes: node i goes to list i mod min(n, 4).
    static QList<QList<int>> planBatchJobs(int nodeCount);
    // 7.5 s for each probe of the longest list, plus 2 s.
    static qint64 batchDeadlineMs(int maxChunk);

    // --- Probe host pre-resolution --------------------------------------------------------

    QStringList probeDnsServers() const;
    Future<QHash<QString, QString>> resolveCandidates(const QList<ServerNode>& nodes) const;
    Future<std::optional<std::pair<QString, QString>>> resolveHost(const QString& host) const;
    const DirectDnsResolver& directResolver() const { return m_direct; }

private:
    struct Batch;
    QCoro::Task<void> runBatchTask(std::shared_ptr<QList<ServerNode>> nodes, ResultCallback onResult);
    QCoro::Task<void> probeAll(std::shared_ptr<Batch> batch, QList<ServerNode> prepared, QHash<QString, QString> resolved);
    QCoro::Task<std::optional<std::pair<QString, QString>>> resolveHostTask(QString host) const;
    void startWorker(const std::shared_ptr<Batch>& batch, int workerId, QList<std::pair<int, QString>> jobs);
    Clock& clock() const { return *m_n.clock; }

    LatencyTestNeighbours m_n;
    DirectDnsResolver m_direct;
    int m_httpPort = 21081;
    bool m_coreLoaded = false;
    std::optional<QString> m_libraryPath;
    QList<std::weak_ptr<std::atomic<bool>>> m_batchStops;
};

bool isLocalProbeStage(const std::optional<LatencyProbeResult>& result);
bool isTargetSideFailure(const std::optional<LatencyProbeResult>& result);
// The node with the lowest displayed latency, else the first degraded one, else none.
std::optional<ServerNode> pickFastestNode(const QList<ServerNode>& nodes, double latencyFactor = 1.0);
