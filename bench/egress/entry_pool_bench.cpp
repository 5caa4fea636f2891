// The entry pool's refresh at its largest paged set (256 pools of 16 entries with their
// hosts, in 64 pages), from the pages' reply texts to a usable snapshot with its member
// lists, beside parsing the same texts alone in the same run. Everything runs on the calling
// thread, as on the main thread: one refresh's time is its longest stall.
#include "app/egress/entry_pool.h"
#include "app/runtime/json.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kPages = 64;
constexpr int kPools = 256;
constexpr int kEntries = 16;
const QString kScope = QStringLiteral("bench-account");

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

void ParsePagesAlone(benchmark::State& state)
{
    const std::vector<std::string>& texts = pageTexts();
    for (auto _ : state) {
        for (const std::string& text : texts)
            benchmark::DoNotOptimize(parseJson(text));
    }
    state.SetLabel("baseline");
}

std::unique_ptr<EntryPool> benchPool()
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
    // The write answers at once; encoding the record runs on this thread and is measured.
    deps.write = [](const QString&, const QString&) { return Future<void>::ready(); };
    deps.remove = [](const QString&) { return Future<void>::ready(); };
    deps.query = [](const QString&, const Json& params) {
        const int cursor = params["cursor"].get<int>();
        return Future<Json>::ready(*parseJson(pageTexts()[cursor]));
    };
    return std::make_unique<EntryPool>(std::move(deps));
}

void RefreshPagesToUsableSet(benchmark::State& state)
{
    pageTexts();
    std::unique_ptr<EntryPool> pool = benchPool();
    pool->setTunnelActive(false);
    for (auto _ : state) {
        // A subscription recheck forces the full set, so no page is a delta.
        Future<bool> done = pool->recheck(QStringLiteral("subscription"));
        if (!done.isReady() || done.hasError() || !pool->usableSnapshot())
            state.SkipWithError("the refresh did not reach a usable set");
    }
    state.counters["pools"] = static_cast<double>(pool->usableSnapshot() ? pool->usableSnapshot()->pools.size() : 0);
}

} // namespace

BENCHMARK(ParsePagesAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(RefreshPagesToUsableSet)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
