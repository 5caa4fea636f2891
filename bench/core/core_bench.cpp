// The cost of the call conventions: one wrapped export call (text in, JSON out, decoded and
// released) against the same export called through a bare dlsym pointer in the same run;
// and the parse of one traffic snapshot of the local daemon.
#include "app/core/kiln_ffi_bindings.h"
#include "app/core/traffic_snapshot.h"
#include "app/platform/pinned_digest_verifier.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

namespace {

// Shared by the wrapped and the bare benchmark, so both pass the same argument to the export.
const QByteArray kRequest("p0");

// Loads the library on the first call and keeps the bindings for the rest of the process; they are
// not deleted. Loading gets 10 seconds, and a timeout or a false result ends the process through
// qFatal.
KilnFfiBindings& bindings()
{
    static KilnFfiBindings* b = [] {
        const QString path = QStringLiteral(ZYNCORE_PATH);
        KilnFfiBindings::Dependencies deps;
        deps.findLibrary = [path] { return std::optional<QString>(path); };
        deps.displayPath = [](const QString& p) { return QFileInfo(p).fileName(); };
        // The pinned digest is computed from the library file itself, so a rebuilt library needs
        // no change here.
        deps.verifier = std::make_shared<PinnedDigestVerifier>(
            QStringList { PinnedDigestVerifier::fileDigest(path).value_or(QString()) }, [](const QString&) {});
        auto* made = new KilnFfiBindings(std::move(deps));
        Future<bool> loaded = made->initialize();
        QDeadlineTimer deadline(10000);
        while (!loaded.isReady() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        if (!loaded.isReady() || !loaded.result())
            qFatal("core did not load");
        return made;
    }();
    return *b;
}

void BM_WrappedEgressTraffic(benchmark::State& state)
{
    // Fetched before the loop, so loading and digest checking stay out of the timing.
    KilnFfiBindings& core = bindings();
    const QString request = QString::fromLatin1(kRequest);
    for (auto _ : state) {
        std::optional<Json> reply = core.queryEgressTraffic(request);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_WrappedEgressTraffic);

// The same export through dlsym: the call and the release, nothing decoded.
void BM_BareEgressTraffic(benchmark::State& state)
{
    // Opening the library and looking up its symbols also happen before the loop, leaving the call
    // and the release to be timed.
    void* handle = ::dlopen(ZYNCORE_PATH, RTLD_NOW | RTLD_LOCAL);
    auto call = reinterpret_cast<char* (*)(const char*)>(::dlsym(handle, "zyn_egress_traffic"));
    auto release = reinterpret_cast<void (*)(char*)>(::dlsym(handle, "zyn_frs"));
    for (auto _ : state) {
        char* reply = call(kRequest.constData());
        benchmark::DoNotOptimize(reply);
        // The reply was allocated by the library and goes back through its own release function,
        // once per call.
        release(reply);
    }
}
BENCHMARK(BM_BareEgressTraffic);

// Writes a snapshot with the given number of tags, putting a comma before all but the first. Tag
// 3, for example, becomes "p3" with 1000003 bytes up and 9000003 down.
QByteArray snapshotDocument(int tags)
{
    QByteArray doc = "{\"snapshot_at_unix\":1767225600,\"total_upload_bytes\":123456789,\"total_download_bytes\":987654321,\"per_tag\":{";
    for (int i = 0; i < tags; ++i) {
        if (i)
            doc += ',';
        doc += "\"p" + QByteArray::number(i) + "\":{\"upload_bytes\":" + QByteArray::number(1000000 + i)
            + ",\"download_bytes\":" + QByteArray::number(9000000 + i) + '}';
    }
    return doc + "}}";
}

void BM_TrafficSnapshotParse(benchmark::State& state)
{
    const QByteArray doc = snapshotDocument(int(state.range(0)));
    for (auto _ : state) {
        TrafficSnapshot snapshot = TrafficSnapshot::parse(doc);
        benchmark::DoNotOptimize(snapshot);
    }
    // Reports parsing speed in bytes, which makes the three document sizes comparable.
    state.SetBytesProcessed(qint64(state.iterations()) * doc.size());
}
BENCHMARK(BM_TrafficSnapshotParse)->Arg(4)->Arg(64)->Arg(512);

} // namespace

int main(int argc, char** argv)
{
    // bindings() processes events while the library loads, which needs an application object.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
