// Costs of the runtime's building blocks: the compact writer (every hashed text passes
// through it) against nlohmann's default dump as the in-run baseline, and Future fan-out.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <benchmark/benchmark.h>

namespace {

Json sampleDocument()
{
    Json doc = Json::object();
    for (int i = 0; i < 64; ++i)
        doc["outbound_" + std::to_string(i)]
            = Json { { "type", "a4" }, { "port", 20000 + i }, { "weight", 0.5 * i }, { "tags", { "x", "y" } } };
    return doc;
}

void BM_CompactWriter(benchmark::State& state)
{
    const Json doc = sampleDocument();
    for (auto _ : state)
        benchmark::DoNotOptimize(compactJsonStd(doc));
}
BENCHMARK(BM_CompactWriter);

void BM_BaselineDump(benchmark::State& state)
{
    const Json doc = sampleDocument();
    for (auto _ : state)
        benchmark::DoNotOptimize(doc.dump());
}
BENCHMARK(BM_BaselineDump);

void BM_CanonicalWriter(benchmark::State& state)
{
    const Json doc = sampleDocument();
    for (auto _ : state)
        benchmark::DoNotOptimize(canonicalJsonStd(doc));
}
BENCHMARK(BM_CanonicalWriter);

void BM_FutureFanOut(benchmark::State& state)
{
    for (auto _ : state) {
        Completer<int> completer;
        int sum = 0;
        for (int i = 0; i < state.range(0); ++i)
            completer.future().onReady([&sum] { ++sum; });
        completer.complete(1);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_FutureFanOut)->Arg(1)->Arg(16)->Arg(256);

} // namespace

BENCHMARK_MAIN();
