/*
 * Measures server nodes through the core, singly or in batches. A batch loads the core, resolves
 * the nodes' host names, puts the addresses into the outbound descriptions and shares these out
 * among at most four workers. The workers only probe; their outcomes are posted to the main
 * thread, which alone writes to the nodes and drops whatever arrives after the batch has closed.
 * Resolving and probing each run as a step inside a bypass extension.
 */
#include "app/nodes/latency/latency_test.h"

#include "app/api/airport_service.h"
#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/nodes/core_outbounds.h"
#include "app/nodes/latency/dns_probe_message.h"
#include "app/nodes/latency/latency_probe.h"
#include "app/nodes/node_errors.h"
#include "app/platform/native_library.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/runtime/worker.h"
#include "app/transport/name_resolver_service.h"
#include "app/transport/platform_http_client.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaObject>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMaxWorkers = 4;
constexpr int kProbeTimeoutMs = 5000;
// Room for several of the probe loop's 50 ms pauses, after which a polling worker sees the stop
// flag.
constexpr Duration kStopGrace { 300 };
// The two waits follow one another, so a host can take 9 s at worst. Hosts are resolved side by
// side, so this does not multiply with their number.
constexpr Duration kAppResolverWait { 5000 };
constexpr Duration kDirectResolverWait { 4000 };

// Runs fn on the main thread; what a worker reports travels only this way.
void postToMainThread(std::function<void()> fn)
{
    // Queued even when called on the main thread, so fn never runs inside the caller. Without an
    // application object it is dropped.
    if (QObject* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool isIpLiteral(const QString& text)
{
    QHostAddress address;
    return address.setAddress(text);
}

QCoro::Task<std::optional<QString>> loadProcessCore()
{
    const bool ready = co_await KilnCoreService::instance().ensureInitialized();
    if (!ready)
        co_return std::nullopt;
    co_return KilnFfiBindings::instance().libraryPath();
}

} // namespace

// The state of one running batch, kept alive by its coroutine and by workers that may return after
// the batch has ended. Apart from the atomic stop flag it has no locking, so its fields may be
// changed on the main thread only.
struct LatencyTest::Batch {
    // Results are written into this list by index, so its size and order must not change while the
    // batch runs.
    std::shared_ptr<QList<ServerNode>> nodes;
    ResultCallback onResult;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    QString libraryPath;
    // Also the source of worker ids: the batch is complete when finished holds as many ids as were
    // spawned.
    int spawned = 0;
    QSet<int> finished;
    QHash<int, QString> probing;
    bool closed = false; // nothing a worker reports is taken any more
    Completer<void> allDone;
};

namespace {

LatencyTestNeighbours::BypassExtender& processBypassExtender()
{
    static LatencyTestNeighbours::BypassExtender extender;
    return extender;
}

} // namespace

void LatencyTestNeighbours::installProcessBypassExtender(BypassExtender extender)
{
    processBypassExtender() = std::move(extender);
}

LatencyTestNeighbours LatencyTestNeighbours::forProcess()
{
    LatencyTestNeighbours n;
    n.loadCore = [] { return toFuture(loadProcessCore()); };
    n.probe
        = [](const QString& path, const QString& json, int timeoutMs, const std::function<bool()>& shouldCancel) -> std::optional<Json> {
        try {
            // Opened in the worker for each probe and held until the probe returns. A library that
            // cannot be opened counts as a probe without a result.
            const std::shared_ptr<NativeLibrary> library = NativeLibrary::open(path);
            return LatencyProbe::pingInWorker(LatencyProbe::lookupIn(*library), json, timeoutMs, shouldCancel);
        } catch (...) {
            return std::nullopt;
        }
    };
    n.entryPoolProbeNode = [](const ServerNode& node) { return Future<ServerNode>::ready(node); };
    n.resolveWithApp = [](const QString& host) { return toFuture(NameResolverService::instance().resolve(host)); };
    n.serviceDnsList = [] {
        const auto& config = AirportService::instance().config();
        return config ? config->dnsList : QStringList();
    };
    // The process's one TUN session, the one the connect starts.
    n.extendBypass = [](const QStringList& addresses, std::function<Future<void>()> step) {
        // Looked up at each call, so an extender installed after these neighbours were built still
        // takes effect. Until then the step simply runs without a bypass.
        const BypassExtender& extender = processBypassExtender();
        return extender ? extender(addresses, std::move(step)) : step();
    };
    n.clock = &Clock::instance();
    return n;
}

LatencyTest::LatencyTest(LatencyTestNeighbours neighbours)
    : m_n(std::move(neighbours))
    , m_direct(m_n.directServers, m_n.clock ? *m_n.clock : Clock::instance())
{
    // The initialiser of m_direct runs before this body, which is why it needs a fallback of its
    // own for a null clock.
    if (!m_n.clock)
        m_n.clock = &Clock::instance();
}

LatencyTest& LatencyTest::instance()
{
    static LatencyTest test(LatencyTestNeighbours::forProcess());
    return test;
}

std::unique_ptr<HttpRequestClient> LatencyTest::createProxiedHttpClient()
{
    auto client = std::make_unique<PlatformHttpClient>();
    // The port is read whenever the source is called, so a later change of m_httpPort counts. The
    // lambda holds this, so the client must not outlive the test object.
    client->setProxySource([this] { return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(m_httpPort)); });
    client->setConnectionTimeout(std::chrono::seconds(6));
    return client;
}

Future<bool> LatencyTest::loadCore()
{
    // Only success is remembered; after a failed load the next call tries again.
    if (m_coreLoaded)
        return Future<bool>::ready(true);
    Future<std::optional<QString>> loading = m_n.loadCore();
    Completer<bool> done;
    loading.onReady([this, loading, done]() mutable {
        if (loading.hasError() || !loading.result()) {
            done.complete(false);
            return;
        }
        m_libraryPath = loading.result();
        m_coreLoaded = true;
        done.complete(true);
    });
    return done.future();
}

// Probes one node without resolving its host first and without writing to the node. A node that
// cannot be turned into an outbound fails the future; a core that does not load or a probe that
// throws completes it with none.
Future<std::optional<Json>> LatencyTest::probeLiveness(const ServerNode& node, int timeoutMs)
{
    QString outbound;
    try {
        outbound = compactJsonText(toProxyConfig(node));
    } catch (...) {
        return Future<std::optional<Json>>::failed(std::current_exception());
    }
    Completer<std::optional<Json>> done;
    Future<bool> loaded = loadCore();
    loaded.onReady([this, loaded, done, outbound, timeoutMs]() mutable {
        if (loaded.hasError() || !loaded.result()) {
            done.complete(std::nullopt);
            return;
        }
        const QString path = m_libraryPath.value_or(QStringLiteral("libzyncore.so"));
        // Copied so that the worker does not reach into this object. The empty cancel function
        // passed below means that the probe ends only by a reply or its time-out.
        auto probe = m_n.probe;
        Future<std::optional<Json>> result
            = runInWorker([probe, path, outbound, timeoutMs] { return probe(path, outbound, timeoutMs, {}); });
        result.onReady([result, done]() mutable { done.complete(result.hasError() ? std::nullopt : result.result()); });
    });
    return done.future();
}

// Deals node indexes out in turn, so list lengths differ by at most one: 10 nodes give {0,4,8},
// {1,5,9}, {2,6} and {3,7}. With no nodes there are no lists, and the loop with its modulo does
// not run.
QList<QList<int>> LatencyTest::planBatchJobs(int nodeCount)
{
    const int workers = std::min(nodeCount, kMaxWorkers);
    QList<QList<int>> lists(std::max(workers, 0));
    for (int i = 0; i < nodeCount; ++i)
        lists[i % workers].push_back(i);
    return lists;
}

qint64 LatencyTest::batchDeadlineMs(int maxChunk)
{
    // One and a half time-outs per job plus 2 s: a longest list of 3 gives 3 * 5000 * 3 / 2 + 2000
    // = 24500 ms. The leading cast makes the whole product 64-bit.
    return qint64(maxChunk) * kProbeTimeoutMs * 3 / 2 + 2000;
}

// Only raises the flags and returns at once. Workers notice between two jobs or while polling, and
// the batches then end through the usual finished reports.
void LatencyTest::cancelBatches()
{
    for (const auto& weak : std::as_const(m_batchStops))
        if (auto stop = weak.lock())
            stop->store(true);
}

Future<void> LatencyTest::runBatch(std::shared_ptr<QList<ServerNode>> nodes, ResultCallback onResult)
{
    return toFuture(runBatchTask(std::move(nodes), std::move(onResult)));
}

QCoro::Task<void> LatencyTest::runBatchTask(std::shared_ptr<QList<ServerNode>> nodes, ResultCallback onResult)
{
    if (!nodes || nodes->isEmpty())
        co_return;
    if (!co_await loadCore())
        throw NodeStateError(QStringLiteral("Kiln FFI initialization failed for latency test"));

    // All mappings are started before the first is awaited, so they can overlap. Awaiting them in
    // list order keeps prepared[i] matched to (*nodes)[i], on which the job indexes rely.
    QList<Future<ServerNode>> mapping;
    for (const ServerNode& node : std::as_const(*nodes))
        mapping.push_back(m_n.entryPoolProbeNode(node));
    QList<ServerNode> prepared;
    for (const Future<ServerNode>& mapped : mapping)
        prepared.push_back(co_await mapped);

    auto extend = [this](const QStringList& addresses, std::function<Future<void>()> step) {
        return m_n.extendBypass ? m_n.extendBypass(addresses, std::move(step)) : step();
    };
    // The steps are named locals: g++ 12 mishandles lambdas built inside a co_await expression.
    auto resolved = std::make_shared<QHash<QString, QString>>();
    // A step yields only Future<void>, so the addresses leave it through the shared map. A failure
    // is passed on and ends the batch before any worker starts.
    std::function<Future<void>()> resolveStep = [this, resolved, prepared] {
        Future<QHash<QString, QString>> lookups = resolveCandidates(prepared);
        Completer<void> done;
        lookups.onReady([lookups, resolved, done]() mutable {
            if (lookups.hasError()) {
                done.fail(lookups.error());
                return;
            }
            *resolved = lookups.result();
            done.complete();
        });
        return done.future();
    };
    const Future<void> resolving = extend(probeDnsServers(), std::move(resolveStep));
    co_await resolving;

    auto batch = std::make_shared<Batch>();
    batch->nodes = nodes;
    batch->onResult = std::move(onResult);
    batch->libraryPath = m_libraryPath.value_or(QStringLiteral("libzyncore.so"));
    // The list keeps only a weak pointer, so it does not prolong the life of a finished batch's
    // flag.
    m_batchStops.push_back(batch->stop);
    QStringList addresses;
    // Several hosts may share one address, which the bypass needs only once.
    for (const QString& address : resolved->values())
        if (!addresses.contains(address))
            addresses.push_back(address);
    std::function<Future<void>()> probeStep = [this, batch, prepared, resolved] { return toFuture(probeAll(batch, prepared, *resolved)); };
    const Future<void> probing = extend(addresses, std::move(probeStep));
    co_await probing;
    // Clears out flags of batches that are gone. This batch is still held by a local here, so its
    // own entry stays until a later run.
    m_batchStops.removeIf([](const std::weak_ptr<std::atomic<bool>>& weak) { return weak.expired(); });
}

QCoro::Task<void> LatencyTest::probeAll(std::shared_ptr<Batch> batch, QList<ServerNode> prepared, QHash<QString, QString> resolved)
{
    const QList<QList<int>> plan = planBatchJobs(static_cast<int>(prepared.size()));
    QList<QList<std::pair<int, QString>>> jobs(plan.size());
    for (qsizetype list = 0; list < plan.size(); ++list) {
        for (int index : plan[list]) {
            Json description;
            try {
                description = toProxyConfig(prepared[index]);
            } catch (...) {
                continue; // no probe; the node keeps its earlier results
            }
            // Must come before the text is made. Hosts without a resolved address keep their name.
            swapHostForIp(description, resolved);
            jobs[list].push_back({ index, compactJsonText(description) });
        }
    }

    qsizetype maxChunk = 0;
    // A list left empty by failed conversions gets no worker. The deadline follows the longest
    // list, since the lists are worked through in parallel.
    for (const auto& list : std::as_const(jobs)) {
        if (list.isEmpty())
            continue;
        // This loop does not suspend, and worker reports are queued to the main thread, so spawned
        // has its final value before the first report is compared with it.
        startWorker(batch, batch->spawned++, list);
        maxChunk = std::max(maxChunk, list.size());
    }
    if (batch->spawned == 0) {
        batch->closed = true;
        co_return;
    }

    // Whichever comes first, the last worker's report or the deadline, wakes the coroutine.
    Completer<void> wake;
    batch->allDone.future().onReady([wake]() mutable { wake.complete(); });
    TimerHandle deadline = clock().singleShot(Duration(batchDeadlineMs(static_cast<int>(maxChunk))), [wake]() mutable { wake.complete(); });
    co_await wake.future();
    deadline.cancel();

    if (batch->finished.size() < batch->spawned) {
        // Workers still busy are told to take no further job and to end their probe; one
        // inside the core is left to return on its own, never killed mid-call.
        batch->stop->store(true);
        // Reports that arrive within the grace still count, because the batch is closed only
        // afterwards.
        co_await delay(clock(), kStopGrace);
    }
    // From here on late reports are ignored, and nodes without a report keep their earlier
    // results.
    batch->closed = true;
}

void LatencyTest::startWorker(const std::shared_ptr<Batch>& batch, int workerId, QList<std::pair<int, QString>> jobs)
{
    // The worker gets copies of all it needs, so one that outlives the batch does not depend on
    // this object.
    auto probe = m_n.probe;
    const QString path = batch->libraryPath;
    std::shared_ptr<std::atomic<bool>> stop = batch->stop;
    // The worker holds the batch only to hand it back to the main thread in its reports.
    std::shared_ptr<Batch> handle = batch;
    (void)runInWorker([probe, path, jobs, stop, handle, workerId] {
        for (const auto& [index, outbound] : jobs) {
            if (stop->load())
                break;
            std::optional<Json> result;
            try {
                result = probe(path, outbound, kProbeTimeoutMs, [stop] { return stop->load(); });
            } catch (...) {
                // Treated like a probe without a result, so the node is marked as failed and the
                // worker goes on to its next job.
                result.reset();
            }
            postToMainThread([handle, index, result] {
                if (handle->closed)
                    return;
                ServerNode& node = (*handle->nodes)[index];
                applyResult(node, result ? parseProbeResult(*result) : std::nullopt);
                if (handle->onResult)
                    handle->onResult(node, node.probe().latencyMs);
            });
        }
        // Posted after the worker's results, and queued calls to one receiver run in order, so
        // these are all applied before the worker counts as finished. It is also reached after a
        // stop, which lets a cancelled batch end early.
        postToMainThread([handle, workerId] {
            if (handle->closed)
                return;
            handle->finished.insert(workerId);
            if (handle->finished.size() == handle->spawned)
                handle->allDone.complete();
        });
    });
}

// Both branches set the same ten fields, so nothing from an earlier probe survives. A new probe
// field has to be added to both.
void LatencyTest::applyResult(ServerNode& node, const std::optional<LatencyProbeResult>& result)
{
    NodeProbeResult& probe = node.probe();
    if (result && result->ok) {
        // A warm time is preferred: with returned 200 and warm 80 the node shows 80.
        probe.latencyMs = result->warmMs.value_or(result->returnedMs);
        probe.coldMs = result->coldMs;
        probe.warmMs = result->warmMs;
        probe.usedColdFallback = result->usedColdFallback;
        probe.usedFallbackTarget = result->usedFallbackTarget;
        probe.probeTarget = result->target;
        probe.probeTargetLabel = result->targetLabel;
        probe.probeDegraded = false;
        probe.probeTargetSideFailure = false;
        probe.probeCertificateRejected = false;
        return;
    }
    probe.latencyMs = -1;
    probe.coldMs.reset();
    probe.warmMs.reset();
    probe.usedColdFallback.reset();
    probe.usedFallbackTarget.reset();
    probe.probeTarget.reset();
    probe.probeTargetLabel.reset();
    // Without a result all three flags end up false, since there is no stage to judge by.
    probe.probeTargetSideFailure = isTargetSideFailure(result);
    probe.probeCertificateRejected = result && result->failureStage == u"tls_handshake";
    probe.probeDegraded = result ? result->degraded : false;
}

// Rewrites the description in place at the three spots where a host may stand; anything of another
// shape is left alone.
void LatencyTest::swapHostForIp(Json& description, const QHash<QString, QString>& resolved)
{
    if (resolved.isEmpty() || !description.is_object())
        return;
    auto settings = description.find("s");
    if (settings == description.end() || !settings->is_object())
        return;
    auto lookup = [&resolved](const Json& value) -> std::optional<std::string> {
        if (!value.is_string())
            return std::nullopt;
        // An exact match against the map, whose keys are trimmed host names.
        auto it = resolved.constFind(QString::fromStdString(value.get_ref<const std::string&>()));
        if (it == resolved.constEnd())
            return std::nullopt;
        return it->toStdString();
    };
    if (auto address = settings->find("address"); address != settings->end())
        if (auto ip = lookup(*address))
            *address = *ip;
    if (auto vnext = settings->find("vn"); vnext != settings->end() && vnext->is_array())
        for (Json& entry : *vnext)
            if (entry.is_object())
                if (auto a = entry.find("a"); a != entry.end())
                    if (auto ip = lookup(*a))
                        *a = *ip;
    if (auto endpoint = settings->find("endpoint"); endpoint != settings->end() && endpoint->is_object()) {
        auto domain = endpoint->find("domain");
        auto ipEntry = endpoint->find("ip");
        // An address that is already set wins over the resolved one. The resolved IP is written
        // next to the domain, which stays unchanged.
        const bool ipEmpty = ipEntry == endpoint->end() || (ipEntry->is_string() && ipEntry->get_ref<const std::string&>().empty());
        if (domain != endpoint->end() && ipEmpty)
            if (auto ip = lookup(*domain))
                (*endpoint)["ip"] = *ip;
    }
}

bool isLocalProbeStage(const std::optional<LatencyProbeResult>& result)
{
    if (!result || result->ok || !result->failureStage)
        return false;
    static const QSet<QString> local { QStringLiteral("build"), QStringLiteral("dial"), QStringLiteral("tls_handshake"),
        QStringLiteral("proxy_connect"), QStringLiteral("tunnel_closed") };
    return local.contains(*result->failureStage);
}

// A missing or unlisted stage is neither local nor target-side, so false from one of these two
// functions does not imply true from the other.
bool isTargetSideFailure(const std::optional<LatencyProbeResult>& result)
{
    if (!result || result->ok || isLocalProbeStage(result) || !result->failureStage)
        return false;
    const QString& stage = *result->failureStage;
    return stage == u"timeout" || stage == u"target_handshake" || stage == u"target_http";
}

// Compares latencies as scaled and rounded, with a floor of 1. With factor 0.5, 101 ms and 102 ms
// both become 51, and the node earlier in the list is chosen.
std::optional<ServerNode> pickFastestNode(const QList<ServerNode>& nodes, double latencyFactor)
{
    if (nodes.isEmpty())
        return std::nullopt;
    // Dereferences latencyMs, so it may only be given nodes that passed the check in the loop
    // below.
    auto displayed = [latencyFactor](const ServerNode& node) {
        return std::max<qint64>(1, std::llround(double(*node.probe().latencyMs) * latencyFactor));
    };
    const ServerNode* best = nullptr;
    for (const ServerNode& node : nodes) {
        const auto& latency = node.probe().latencyMs;
        if (!latency || *latency < 0)
            continue;
        if (!best || displayed(node) < displayed(*best))
            best = &node;
    }
    if (best)
        return *best;
    // Nothing was measured successfully, so the first node marked as degraded is taken; without
    // one there is no pick.
    for (const ServerNode& node : nodes)
        if (node.probe().probeDegraded.value_or(false))
            return node;
    return std::nullopt;
}

// --- Probe host pre-resolution -------------------------------------------------------------

QStringList LatencyTest::probeDnsServers() const
{
    QStringList servers;
    if (!m_n.serviceDnsList)
        return servers;
    for (const QString& entry : m_n.serviceDnsList()) {
        const QString trimmed = entry.trimmed();
        // The bypass works on addresses, so entries in another form, such as host names, are left
        // out.
        if (!trimmed.isEmpty() && isIpLiteral(trimmed))
            servers.push_back(trimmed);
    }
    return servers;
}

Future<std::optional<std::pair<QString, QString>>> LatencyTest::resolveHost(const QString& host) const
{
    return toFuture(resolveHostTask(host));
}

QCoro::Task<std::optional<std::pair<QString, QString>>> LatencyTest::resolveHostTask(QString host) const
{
    // A literal, IPv6 included, maps to itself. It needs no lookup but still reaches the address
    // list for the bypass.
    if (isIpLiteral(host))
        co_return std::make_pair(host, host);
    std::optional<QString> address;
    if (m_n.resolveWithApp) {
        try {
            // An answer with only IPv6 or fake addresses leaves this empty, which leads to the
            // direct queries just as a failure does.
            address = firstUsableIPv4(co_await withTimeout(m_n.resolveWithApp(host), kAppResolverWait, clock()));
        } catch (...) {
            address.reset(); // a time-out or a failure leaves it to the direct queries
        }
    }
    if (!address) {
        try {
            // Two server pairs in turn at up to 1.8 s each need 3.6 s, so this wait leaves time
            // for both.
            address = co_await withTimeout(m_direct.directResolve(host), kDirectResolverWait, clock());
        } catch (...) {
            address.reset();
        }
    }
    if (!address)
        co_return std::nullopt;
    co_return std::make_pair(host, *address);
}

Future<QHash<QString, QString>> LatencyTest::resolveCandidates(const QList<ServerNode>& nodes) const
{
    QStringList hosts;
    for (const ServerNode& node : nodes) {
        // Trimmed and collected once, so nodes on the same host share one lookup.
        const QString host = node.server().trimmed();
        if (!host.isEmpty() && !hosts.contains(host))
            hosts.push_back(host);
    }
    // With no lookups the countdown below would never start, and the future would stay open.
    if (hosts.isEmpty())
        return Future<QHash<QString, QString>>::ready({});
    QList<Future<std::optional<std::pair<QString, QString>>>> lookups;
    for (const QString& host : hosts)
        lookups.push_back(resolveHost(host));
    Completer<QHash<QString, QString>> done;
    auto map = std::make_shared<QHash<QString, QString>>();
    // Set to the full count before a callback is attached, so a lookup that is ready at once
    // cannot complete the map early.
    auto pending = std::make_shared<int>(static_cast<int>(lookups.size()));
    for (const auto& lookup : lookups) {
        lookup.onReady([lookup, map, pending, done]() mutable {
            if (!lookup.hasError() && lookup.result())
                map->insert(lookup.result()->first, lookup.result()->second);
            // Failed lookups count down too; otherwise one bad host would hold up the whole batch.
            if (--*pending == 0)
                done.complete(*map);
        });
    }
    return done.future();
}
