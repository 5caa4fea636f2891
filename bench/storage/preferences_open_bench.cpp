// Cost of opening the preferences file when one member is large (a sealed node snapshot is a
// base64 text of tens of megabytes): a file of 40 small members and one text member of 1, 10
// or 50 MB, opened and its large value read once, against reading the same file's bytes.
//
// Counters: file_mb, the file's size; ms_per_file_mb, the open's cost per megabyte.

#include "app/platform/json_preferences_store.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <map>

namespace {

const QString kLargeKey = QStringLiteral("node_snapshot_v2");

QString benchDirectory()
{
    static QTemporaryDir* dir = new QTemporaryDir;
    return dir->path();
}

// The file with a large member of megabytes MB, written once per size.
QString fileWithLargeMember(int megabytes)
{
    static std::map<int, QString> paths;
    if (const auto it = paths.find(megabytes); it != paths.end())
        return it->second;
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QByteArray large = "ENCv3:";
    large.reserve(qsizetype(megabytes) * 1024 * 1024 + 8);
    quint32 state = 12345;
    while (large.size() < qsizetype(megabytes) * 1024 * 1024) {
        state = state * 1103515245u + 12345u;
        large.append(alphabet[(state >> 16) & 63]);
    }
    QByteArray bytes = "{";
    for (int i = 0; i < 40; ++i)
        bytes += "\"settings_key_" + QByteArray::number(i) + "\":\"value " + QByteArray::number(i) + "\",";
    bytes += "\"settings_window_width\":1280,\"settings_flag\":true,\"" + kLargeKey.toUtf8() + "\":\"" + large + "\"}";
    const QString path = QDir(benchDirectory()).filePath(QStringLiteral("preferences-%1mb.json").arg(megabytes));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
    paths.emplace(megabytes, path);
    return path;
}

void BM_OpenWithLargeMember(benchmark::State& state)
{
    const QString path = fileWithLargeMember(int(state.range(0)));
    const double fileMb = double(QFileInfo(path).size()) / (1024.0 * 1024.0);
    double totalMs = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto store = JsonPreferencesStore::open(path);
        const auto value = store->value(kLargeKey);
        totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (!value || std::get<QString>(*value).size() < state.range(0) * 1024 * 1024)
            std::abort();
    }
    state.counters["file_mb"] = fileMb;
    state.counters["ms_per_file_mb"] = totalMs / double(state.iterations()) / fileMb;
}
BENCHMARK(BM_OpenWithLargeMember)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the same file's bytes read once.
void BM_ReadTheBytes(benchmark::State& state)
{
    const QString path = fileWithLargeMember(int(state.range(0)));
    for (auto _ : state) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            std::abort();
        benchmark::DoNotOptimize(file.readAll());
    }
}
BENCHMARK(BM_ReadTheBytes)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
