// Cold start to the first shown main window: velmora (which must start its single-instance
// guard, host window, application view and desktop lifecycle) against a bare Qt window, in
// one run. Both run on the offscreen platform; the ratio is what to watch.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

namespace {

void runUntilShown(benchmark::State& state, const QString& program, const QStringList& arguments)
{
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    for (auto _ : state) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        if (!process.waitForFinished(30000) || process.exitCode() != 0) {
            state.SkipWithError("the program did not show its window and exit");
            return;
        }
    }
}

void BM_BareQtWindow(benchmark::State& state)
{
    runUntilShown(state, QStringLiteral(BARE_WINDOW_BINARY), {});
}
BENCHMARK(BM_BareQtWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_VelmoraColdStart(benchmark::State& state)
{
    runUntilShown(state, QStringLiteral(VELMORA_BINARY), { QStringLiteral("--exit-when-shown") });
}
BENCHMARK(BM_VelmoraColdStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
