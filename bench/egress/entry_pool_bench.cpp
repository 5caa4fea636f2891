// The entry pool's refresh at its largest paged set (256 pools of 16 entries with their
// hosts, in 64 pages), from the pages' replies to a usable snapshot with its member lists,
// beside parsing the same texts alone in the same run.
//
// Each page's reply arrives on a later turn of the main thread's event loop, as a network
// reply does, and is decoded there (the query layer decodes replies of this size on the main
// thread). A 1 ms timer on the main thread watches the refresh until its cache record is
// written.
//
// Counters of RefreshPagesToUsableSet: parse_ms, the 64 texts parsed alone, timed in turn
// with each refresh; refresh_ms (the benchmark's time), from the recheck to its answer, when
// the set is usable; ratio, refresh_ms over parse_ms; written_ms, until the cache record was
// written; max_stall_ms, the longest gap the timer saw (wall clock: it grows on a loaded
// machine); max_busy_ms, the most CPU time the main thread spent between two ticks.
#include "app/egress/entry_pool.h"
#include "app/runtime/json.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kPages = 64;
constexpr int kPools = 256;
constexpr int kEntries = 16;

qint64 mainThreadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

const std::vector<std::string>& pageTexts()
{
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        const int poolsPerPage = kPools / kPages;
        for (int page = 0; page < kPages; ++page) {
            Json pools = Json::object();
            Json hosts = Json::object();
            for (int p = page * poolsPerPage; p < (page + 1) * poolsPerPage; ++p) {
                Json list = Json::array();
                for (int e = 0; e < kEntries; ++e)
                    list.push_back(Json { { "addr", "198.51." + std::to_string(p) + "." + std::to_string(e) }, { "port", 443 + e },
                        { "priority", 100 - e }, { "probe_only", e == kEntries - 1 } });
                const std::string id = "pool-" + std::to_string(p);
                pools[id] = std::move(list);
                hosts["node-" + std::to_string(p) + ".example.com"] = id;
            }
            Json doc { { "version", "page-" + std::to_string(page) }, { "unchanged", false },
                { "probe", { { "backoff_ms", { 30000, 60000 } }, { "failback_successes", 3 }, { "dwell_ms", 60000 } } },
                { "pools", std::move(pools) }, { "hosts", std::move(hosts) },
                { "ext",
                    { { "page",
                        { { "protocol", "entry-pool-pages@1" }, { "cursor", page }, { "snapshot_version", "bench-1" },
                            { "truncated", false }, { "next_cursor", page + 1 < kPages ? Json(page + 1) : Json(nullptr) } } } } } };
            out.push_back(compactJsonStd(doc));
        }
        return out;
    }();
    return texts;
}

double parseAllMs()
{
    QElapsedTimer timer;
    timer.start();
    for (const std::string& text : pageTexts())
        benchmark::DoNotOptimize(parseJson(text));
    return double(timer.nsecsElapsed()) / 1e6;
}

void ParsePagesAlone(benchmark::State& state)
{
    pageTexts();
    for (auto _ : state)
        benchmark::DoNotOptimize(parseAllMs());
    state.SetLabel("baseline");
}

std::unique_ptr<EntryPool> benchPool(bool* written)
{
    EntryPool::Dependencies deps;
    deps.airportId = [] { return QStringLiteral("AIRPORT_BENCH"); };
    deps.storedAccountId = [] { return std::optional<QString>(QStringLiteral("42")); };
    deps.userInfo = [] { return std::shared_ptr<const Json>(); };
    deps.cacheGeneration = [] { return 1; };
    deps.providerApiSelection = [] {
        return std::optional<Json>(Json { { "decision", "use_v3" }, { "authenticated_read_actions", { "entry.pool.page" } } });
    };
    deps.read = [](const QString&) { return Future<std::optional<QString>>::ready(std::nullopt); };
    // The write answers at once: encoding the record is measured, storing it is not.
    deps.write = [written](const QString&, const QString&) {
        *written = true;
        return Future<void>::ready();
    };
    deps.remove = [](const QString&) { return Future<void>::ready(); };
    deps.query = [](const QString&, const Json& params) {
        const int cursor = params["cursor"].get<int>();
        Completer<Json> reply;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [reply, cursor]() mutable { reply.complete(*parseJson(pageTexts()[cursor])); },
            Qt::QueuedConnection);
        return reply.future();
    };
    return std::make_unique<EntryPool>(std::move(deps));
}

struct Figures {
    double parseMs = 0;
    double refreshMs = 0;
    double writtenMs = 0;
    double maxStallMs = 0;
    double maxBusyMs = 0;
};

// One refresh inside the running event loop, with the 1 ms timer; false when it did not
// reach a usable set.
bool measureRefresh(EntryPool& pool, bool& written, Figures& figures, double& refreshMs)
{
    QEventLoop loop;
    QElapsedTimer sinceTick;
    QElapsedTimer sinceStart;
    qint64 longest = 0;
    qint64 busiest = 0;
    qint64 cpuAtTick = mainThreadCpuNs();
    qint64 answeredAt = -1;
    qint64 writtenAt = -1;
    bool usable = false;
    written = false;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
        longest = std::max(longest, sinceTick.nsecsElapsed());
        sinceTick.restart();
        const qint64 cpu = mainThreadCpuNs();
        busiest = std::max(busiest, cpu - cpuAtTick);
        cpuAtTick = cpu;
        if (written && writtenAt < 0)
            writtenAt = sinceStart.nsecsElapsed();
        if (answeredAt >= 0 && written)
            loop.quit();
    });
    QTimer::singleShot(2, &loop, [&] {
        sinceStart.start();
        // A subscription recheck forces the full set, so no page is a delta.
        const Future<bool> done = pool.recheck(QStringLiteral("subscription"));
        done.onReady([&, done] {
            answeredAt = sinceStart.nsecsElapsed();
            usable = !done.hasError() && pool.snapshot().has_value();
            if (!usable)
                loop.quit();
        });
    });
    sinceTick.start();
    ticker.start();
    loop.exec();
    ticker.stop();
    refreshMs = double(answeredAt) / 1e6;
    figures.refreshMs += refreshMs;
    figures.writtenMs += double(writtenAt) / 1e6;
    figures.maxStallMs = std::max(figures.maxStallMs, double(longest) / 1e6);
    figures.maxBusyMs = std::max(figures.maxBusyMs, double(busiest) / 1e6);
    return usable;
}

void RefreshPagesToUsableSet(benchmark::State& state)
{
    pageTexts();
    bool written = false;
    std::unique_ptr<EntryPool> pool = benchPool(&written);
    pool->setTunnelActive(false);
    Figures figures;
    for (auto _ : state) {
        figures.parseMs += parseAllMs();
        double refreshMs = 0;
        if (!measureRefresh(*pool, written, figures, refreshMs)) {
            state.SkipWithError("the refresh did not reach a usable set");
            break;
        }
        state.SetIterationTime(refreshMs / 1e3);
    }
    const double rounds = double(std::max<qint64>(state.iterations(), 1));
    state.counters["parse_ms"] = figures.parseMs / rounds;
    state.counters["refresh_ms"] = figures.refreshMs / rounds;
    state.counters["ratio"] = figures.refreshMs / std::max(figures.parseMs, 1e-9);
    state.counters["written_ms"] = figures.writtenMs / rounds;
    state.counters["max_stall_ms"] = figures.maxStallMs;
    state.counters["max_busy_ms"] = figures.maxBusyMs;
    state.counters["pools"] = static_cast<double>(pool->usableSnapshot() ? pool->usableSnapshot()->pools.size() : 0);
}

} // namespace

BENCHMARK(ParsePagesAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(RefreshPagesToUsableSet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
