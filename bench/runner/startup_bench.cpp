// Start to the first shown main window: velmora (single-instance guard, host window, the
// application view, every start-up prerequisite stage, then the desktop window) against a
// bare Qt window, in one run. Both run on the offscreen platform; the ratio is what to watch.
// The time is taken to the "main window shown" line each prints, not to the exit, which may
// wait for work started in the background.
//
// Cold: a fresh data directory for every start (first launch, new install salt, empty
// preferences). Warm: the same data directory again, as a user's second start. Each stage's
// share comes from the start-up timeline the client prints beside that line, averaged over
// the iterations as counters (milliseconds).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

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

void runStarts(benchmark::State& state, const QString& program, const QStringList& arguments, bool freshDataEachTime)
{
    QTemporaryDir shared;
    QProcessEnvironment sharedEnv = environmentFor(shared.path());
    if (!freshDataEachTime) {
        double ignored = 0;
        QByteArray output;
        if (!runOnce(program, arguments, sharedEnv, &ignored, &output)) { // the start that makes the data warm
            state.SkipWithError("the warming start did not show its window");
            return;
        }
    }
    QMap<QString, double> sums;
    int runs = 0;
    for (auto _ : state) {
        QTemporaryDir fresh;
        const QProcessEnvironment env = freshDataEachTime ? environmentFor(fresh.path()) : sharedEnv;
        double seconds = 0;
        QByteArray output;
        if (!runOnce(program, arguments, env, &seconds, &output)) {
            state.SkipWithError("the program did not show its window and exit");
            return;
        }
        state.SetIterationTime(seconds);
        addStageTimes(sums, timelineOf(output));
        ++runs;
    }
    for (auto it = sums.begin(); it != sums.end(); ++it)
        state.counters[it.key().toStdString()] = benchmark::Counter(it.value() / std::max(runs, 1));
}

void BM_BareQtWindow(benchmark::State& state)
{
    runStarts(state, QStringLiteral(BARE_WINDOW_BINARY), {}, true);
}
BENCHMARK(BM_BareQtWindow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_VelmoraColdStart(benchmark::State& state)
{
    runStarts(state, QStringLiteral(VELMORA_BINARY), { QStringLiteral("--exit-when-shown") }, true);
}
BENCHMARK(BM_VelmoraColdStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_VelmoraWarmStart(benchmark::State& state)
{
    runStarts(state, QStringLiteral(VELMORA_BINARY), { QStringLiteral("--exit-when-shown") }, false);
}
BENCHMARK(BM_VelmoraWarmStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
