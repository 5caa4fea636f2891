// Start to the first shown main window: velmora (single-instance guard, host window, the
// application view, every start-up prerequisite stage, then the desktop window) against a
// bare Qt window, in one run. Both run on the offscreen platform. The time is taken to the
// "main window shown" line each prints, not to the exit, which may wait for work started in
// the background.
//
// Cold: a fresh data directory for every start (first launch, new install salt, empty
// preferences). Warm: the same data directory again, as a user's second start. Each
// iteration starts the bare window and then velmora, so both meet the machine in the same
// state; the warm benchmark also times the storage key derivation (PBKDF2, as the client
// runs it) in the same iteration, and checks the goal: the warm start's median at most 1.5
// times the bare window's plus the derivation's. Each stage's share comes from the start-up
// timeline the client prints beside its line, averaged over the iterations (milliseconds).
//
// bench_startup --velmora=A --velmora=B compares builds: each iteration starts the bare window
// and then every program given, in an order that turns by one each iteration, so that a before
// and an after build meet the same machine load; their counters carry the suffix _0, _1, ...
// in the order given, and minus_0_median_ms_N is the median of each iteration's difference
// between program N and the first. Without the flag it starts the velmora of this build.
// to_bare_ratio is a program's median over the bare window's.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/storage/host_binding_inputs.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// stage counter name -> (start phase, end phase prefix)
const QList<std::tuple<const char*, const char*, const char*>> kStages {
    { "prefs_recovery_ms", "prefs.recovery.start", "prefs.recovery." },
    { "post_update_cleanup_ms", "post_update_cleanup.start", "post_update_cleanup." },
    { "settings_ms", "settings.init.start", "settings.init." },
    { "secure_storage_ms", "secure_storage.init.start", "secure_storage.init." },
    { "system_route_ms", "system_route.stale_sweep.start", "system_route.stale_sweep." },
    { "to_prerequisites_ready_ms", "startup.begin", "startup.prerequisites.ready" },
    { "desktop_window_ms", "desktop_window.init.start", "desktop_window.init." },
};

// "[Brammoric] startup 00042 ms | phase" lines -> phase -> first milliseconds.
QMap<QString, qint64> timelineOf(const QByteArray& output)
{
    QMap<QString, qint64> phases;
    static const QRegularExpression line(QStringLiteral("\\[Brammoric\\] startup (\\d+) ms \\| (\\S+)"));
    auto it = line.globalMatch(QString::fromUtf8(output));
    while (it.hasNext()) {
        const auto m = it.next();
        if (!phases.contains(m.captured(2)))
            phases.insert(m.captured(2), m.captured(1).toLongLong());
    }
    return phases;
}

void addStageTimes(QMap<QString, double>& sums, const QMap<QString, qint64>& phases)
{
    for (const auto& [counter, start, endPrefix] : kStages) {
        const QString from = QString::fromLatin1(start);
        if (!phases.contains(from))
            continue;
        for (auto it = phases.begin(); it != phases.end(); ++it) {
            if (it.key() != from && it.key().startsWith(QString::fromLatin1(endPrefix))) {
                sums[QString::fromLatin1(counter)] += double(it.value() - phases.value(from));
                break;
            }
        }
    }
}

// Runs program until it says its window is shown; false when it did not.
bool runOnce(const QString& program, const QStringList& arguments, const QProcessEnvironment& env, double* seconds, QByteArray* output)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setReadChannel(QProcess::StandardError);
    QElapsedTimer elapsed;
    elapsed.start();
    process.start(program, arguments);
    while (!output->contains("main window shown") && process.waitForReadyRead(30000))
        *output += process.readAllStandardError();
    *seconds = static_cast<double>(elapsed.nsecsElapsed()) / 1e9;
    const bool shown = output->contains("main window shown");
    const bool ended = process.waitForFinished(30000);
    *output += process.readAllStandardError();
    return shown && ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QProcessEnvironment environmentFor(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    // Nothing of the developer configuration: the client starts as it would for a user.
    for (const QString& name : env.keys())
        if (name.startsWith(QStringLiteral("VELMORA_DEV_")))
            env.remove(name);
    return env;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The derivation a warm start waits for: the master key from its label and install salt.
double keyDerivationSeconds()
{
    QElapsedTimer elapsed;
    elapsed.start();
    const QByteArray key = deriveHostKey(QByteArrayLiteral("bench-udid:bench-host:linux:/home/bench"), QByteArray(32, '\x5a'));
    benchmark::DoNotOptimize(key.constData());
    return static_cast<double>(elapsed.nsecsElapsed()) / 1e9;
}

QStringList& programs()
{
    static QStringList list;
    return list;
}

struct ProgramRuns {
    QProcessEnvironment warmEnv;
    std::unique_ptr<QTemporaryDir> warmHome;
    QMap<QString, double> sums;
    std::vector<double> starts;
};

// Each iteration: the bare window, then each velmora, then (for a warm start) the derivation.
void runStarts(benchmark::State& state, bool warm)
{
    const QStringList arguments { QStringLiteral("--exit-when-shown") };
    std::vector<ProgramRuns> runs(programs().size());
    for (qsizetype p = 0; warm && p < programs().size(); ++p) {
        runs[p].warmHome = std::make_unique<QTemporaryDir>();
        runs[p].warmEnv = environmentFor(runs[p].warmHome->path());
        double ignored = 0;
        QByteArray output;
        if (!runOnce(programs()[p], arguments, runs[p].warmEnv, &ignored, &output)) { // the start that makes the data warm
            state.SkipWithError("the warming start did not show its window");
            return;
        }
    }
    std::vector<double> bare, derivations;
    size_t iteration = 0;
    for (auto _ : state) {
        QTemporaryDir bareHome;
        double bareSeconds = 0;
        QByteArray bareOutput;
        if (!runOnce(QStringLiteral(BARE_WINDOW_BINARY), {}, environmentFor(bareHome.path()), &bareSeconds, &bareOutput)) {
            state.SkipWithError("the bare window did not show and exit");
            return;
        }
        bare.push_back(bareSeconds * 1000);
        for (size_t k = 0; k < runs.size(); ++k) {
            const size_t p = (iteration + k) % runs.size();
            QTemporaryDir fresh;
            const QProcessEnvironment env = warm ? runs[p].warmEnv : environmentFor(fresh.path());
            double seconds = 0;
            QByteArray output;
            if (!runOnce(programs()[qsizetype(p)], arguments, env, &seconds, &output)) {
                state.SkipWithError("velmora did not show its window and exit");
                return;
            }
            if (p == 0)
                state.SetIterationTime(seconds);
            runs[p].starts.push_back(seconds * 1000);
            addStageTimes(runs[p].sums, timelineOf(output));
        }
        if (warm)
            derivations.push_back(keyDerivationSeconds() * 1000);
        ++iteration;
    }
    state.counters["bare_window_median_ms"] = median(bare);
    const double goal = 1.5 * median(bare) + median(derivations);
    if (warm) {
        state.counters["key_derivation_median_ms"] = median(derivations);
        state.counters["goal_ms"] = goal;
    }
    for (size_t p = 0; p < runs.size(); ++p) {
        const std::string suffix = runs.size() > 1 ? "_" + std::to_string(p) : std::string();
        const ProgramRuns& run = runs[p];
        for (auto it = run.sums.begin(); it != run.sums.end(); ++it)
            state.counters[it.key().toStdString() + suffix] = benchmark::Counter(it.value() / std::max<double>(run.starts.size(), 1));
        state.counters["start_median_ms" + suffix] = median(run.starts);
        state.counters["to_bare_ratio" + suffix] = median(run.starts) / std::max(median(bare), 1e-9);
        if (warm)
            state.counters["goal_met" + suffix] = median(run.starts) <= goal ? 1 : 0;
        // Paired with the first program's start of the same iteration, which met the same load.
        if (p > 0) {
            std::vector<double> differences;
            for (size_t i = 0; i < run.starts.size() && i < runs[0].starts.size(); ++i)
                differences.push_back(run.starts[i] - runs[0].starts[i]);
            state.counters["minus_0_median_ms" + suffix] = median(differences);
        }
    }
}

void BM_VelmoraColdStart(benchmark::State& state)
{
    runStarts(state, false);
}
BENCHMARK(BM_VelmoraColdStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_VelmoraWarmStart(benchmark::State& state)
{
    runStarts(state, true);
}
BENCHMARK(BM_VelmoraWarmStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Our own flag, taken out before the benchmark library reads the rest.
    const QByteArray flag("--velmora=");
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]).startsWith(flag))
            programs() << QString::fromLocal8Bit(argv[i] + flag.size());
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (programs().isEmpty())
        programs() << QStringLiteral(VELMORA_BINARY);
    for (qsizetype p = 0; p < programs().size(); ++p)
        std::fprintf(stderr, "velmora %lld: %s\n", static_cast<long long>(p), qUtf8Printable(programs()[p]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
