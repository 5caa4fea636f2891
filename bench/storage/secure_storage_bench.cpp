// Cost of secure storage: a cold start (fresh process, no derived keys) to readiness over a
// preferences file holding 500 sealed entries, against one PBKDF2 derivation in the same
// run; and 1,000 protected writes and reads, against 1,000 plain writes of the same file.
// A write rewrites the whole file atomically (fsync included), as every change does.

#include "app/platform/crypto.h"
#include "app/platform/json_preferences_store.h"
#include "app/runtime/worker.h"
#include "app/storage/host_key_derivation.h"
#include "app/storage/secure/hardware_id_provider.h"
#include "app/storage/secure/machine_id_source.h"
#include "app/storage/secure/protected_names.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "app/storage/secure_envelope.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace {

constexpr int kEntries = 500;
constexpr int kOperations = 1000;

template <typename T> void wait(const Future<T>& future)
{
    QDeadlineTimer deadline(120000);
    while (!future.isReady() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    if (!future.isReady() || future.hasError())
        std::abort();
}

// One process run of secure storage over path.
struct Run {
    explicit Run(const QString& path, HostKeyDerivation::Deriver deriver = {})
        : store(JsonPreferencesStore::open(path))
        , provider(source)
    {
        SecureStorageService::Dependencies dependencies;
        std::shared_ptr<PreferencesStore> prefs = store;
        dependencies.preferences = [prefs] { return Future<std::shared_ptr<PreferencesStore>>::ready(prefs); };
        dependencies.hardware = &provider;
        dependencies.diagnostics = &diagnostics;
        dependencies.journal = [](const QString&, const QString&) {};
        dependencies.deriver = std::move(deriver);
        service = std::make_unique<SecureStorageService>(std::move(dependencies));
    }

    std::shared_ptr<JsonPreferencesStore> store;
    MachineIdSource source;
    HardwareIdProvider provider;
    StorageDiagnostics diagnostics;
    std::unique_ptr<SecureStorageService> service;
};

QString benchDirectory()
{
    static QTemporaryDir* dir = new QTemporaryDir;
    return dir->path();
}

// A file whose key was made by an earlier run, with the 41 protected names and archive
// entries up to 500 sealed values.
QString filledFile()
{
    static QString path;
    if (!path.isEmpty())
        return path;
    path = QDir(benchDirectory()).filePath(QStringLiteral("filled.json"));
    QByteArray masterKey;
    {
        Run first(path);
        wait(first.service->ready());
        wait(first.service->pendingWrite());
        masterKey = *first.service->core().keys().masterKey;
    }
    Json document = *parseJson([&] {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }());
    int sealed = 0;
    for (const QString& name : ProtectedNames::all()) {
        const QString key = ProtectedNames::preferenceKey(name);
        const QString value = ProtectedNames::isIdentitySlot(name) ? QStringLiteral(R"({"airport":"t","device":"d"})")
                                                                   : QStringLiteral("value of %1 with some length to it").arg(name);
        document[key.toStdString()] = SecureEnvelope::sealWithNonce(value, key, masterKey, QByteArray(12, char(sealed))).toStdString();
        ++sealed;
    }
    for (; sealed < kEntries; ++sealed) {
        const QString key = QStringLiteral("storage_field_recovery_v1_%1").arg(sealed, 64, 10, QLatin1Char('0'));
        document[key.toStdString()] = SecureEnvelope::sealWithNonce(
            QStringLiteral(R"({"key":"x","value":%1})").arg(sealed), key, masterKey, QByteArray(12, char(sealed)))
                                          .toStdString();
    }
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(compactJson(document));
    return path;
}

void BM_OnePbkdf2Derivation(benchmark::State& state)
{
    const QByteArray salt(32, 's');
    for (auto _ : state)
        benchmark::DoNotOptimize(deriveHostKey(QByteArrayLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4:host:linux:/home/u"), salt));
}
BENCHMARK(BM_OnePbkdf2Derivation)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same derivation the way the store runs it: on a worker, the result posted back.
void BM_OnePbkdf2DerivationOnAWorker(benchmark::State& state)
{
    const QByteArray salt(32, 's');
    for (auto _ : state)
        wait(runInWorker([salt] { return deriveHostKey(QByteArrayLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4:host:linux:/home/u"), salt); }));
}
BENCHMARK(BM_OnePbkdf2DerivationOnAWorker)->Unit(benchmark::kMillisecond)->Iterations(10);

// The part of a cold start that is only reading the file.
void BM_OpenTheFile(benchmark::State& state)
{
    const QString path = filledFile();
    for (auto _ : state)
        benchmark::DoNotOptimize(JsonPreferencesStore::open(path));
}
BENCHMARK(BM_OpenTheFile)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ColdStartToReady(benchmark::State& state)
{
    // Arg 1: the key derivation replaced by one HMAC, to show what readiness costs besides it.
    const bool cheapKey = state.range(0) == 1;
    const QString path = filledFile();
    int derivations = 0;
    for (auto _ : state) {
        // The file is open already when the stage runs (the settings opened it).
        state.PauseTiming();
        Run run(path,
            cheapKey ? HostKeyDerivation::Deriver(
                [](const QByteArray& label, const QByteArray& salt) { return Crypto::hmacSha256(salt, label); })
                     : HostKeyDerivation::Deriver());
        state.ResumeTiming();
        wait(run.service->ready());
        state.PauseTiming();
        derivations = run.service->core().derivation().derivationsStarted();
        wait(run.service->pendingWrite());
        state.ResumeTiming();
    }
    state.counters["derivations"] = derivations;
    state.counters["entries"] = kEntries;
}
BENCHMARK(BM_ColdStartToReady)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

QStringList writableNames()
{
    QStringList names;
    for (const QString& name : ProtectedNames::all()) {
        if (!ProtectedNames::isIdentitySlot(name) && !ProtectedNames::isDroppableCache(name))
            names << name;
    }
    return names;
}

void BM_PlainFileWrites(benchmark::State& state)
{
    const QString path = QDir(benchDirectory()).filePath(QStringLiteral("plain.json"));
    QFile::copy(filledFile(), path);
    auto store = JsonPreferencesStore::open(path);
    const QStringList names = writableNames();
    for (auto _ : state) {
        for (int i = 0; i < kOperations; ++i)
            store->setString(QStringLiteral("plain_") + names.at(i % names.size()), QStringLiteral("value %1").arg(i));
    }
    state.counters["writes_per_second"] = benchmark::Counter(double(kOperations) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainFileWrites)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ProtectedWritesAndReads(benchmark::State& state)
{
    const QString path = QDir(benchDirectory()).filePath(QStringLiteral("protected.json"));
    QFile::copy(filledFile(), path);
    Run run(path);
    wait(run.service->ready());
    wait(run.service->pendingWrite());
    const QStringList names = writableNames();
    const bool reads = state.range(0) == 1;
    for (auto _ : state) {
        for (int i = 0; i < kOperations; ++i) {
            const QString& name = names.at(i % names.size());
            if (reads)
                wait(run.service->read(name));
            else
                wait(run.service->write(name, QStringLiteral("value %1").arg(i)));
        }
    }
    state.SetLabel(reads ? "reads" : "writes");
    state.counters["operations_per_second"]
        = benchmark::Counter(double(kOperations) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProtectedWritesAndReads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
