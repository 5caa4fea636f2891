// Cost of the encrypted logs: 10,000 appLog lines during a debug-log session and 10,000
// error-journal lines, each against the in-run baseline of appending the same plain lines
// to a file the same way (open, append, close per line). Reports lines per second and the
// bytes each line takes on disk.

#include "app/log/error_journal.h"
#include "app/log/secret_bytes_store.h"
#include "app/log/secure_logger.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

namespace {

// Sets both the lines written per iteration and the numerator of lines_per_second, so the loops
// and the rate must keep using the same constant.
constexpr int kLines = 10000;

QString lineText(int i)
{
    return QStringLiteral("[KilnCore] outbound swap finished in %1 ms (node=hk-03, lane=primary, attempt=2)").arg(i % 997);
}

// Holds the secrets in a hash and answers with futures that are already settled, so fetching a key
// costs no file access and no turn of an event loop. A name that was never written reads as
// nullopt, not as an empty array.
class MemoryStore final : public SecretBytesStore {
public:
    Future<std::optional<QByteArray>> readBytes(const QString& name) override
    {
        return Future<std::optional<QByteArray>>::ready(m_values.contains(name) ? std::optional(m_values.value(name)) : std::nullopt);
    }
    Future<void> writeBytes(const QString& name, const QByteArray& bytes) override
    {
        m_values.insert(name, bytes);
        return Future<void>::ready();
    }

private:
    QHash<QString, QByteArray> m_values;
};

void truncate(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

// Call it after the timing loop. Each iteration empties the file first, so the file holds the last
// iteration's lines only, while the rate covers all iterations: three of them count 30,000 lines.
void report(benchmark::State& state, const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray content = file.readAll();
    // Dividing by the newlines found, not by kLines, keeps the average right when the file holds
    // fewer lines than were appended. A file with no newline reports 0 instead of dividing by
    // zero.
    const qsizetype lines = content.count('\n');
    state.counters["lines_per_second"] = benchmark::Counter(double(kLines) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes_per_line"] = lines ? double(content.size()) / double(lines) : 0.0;
}

void BM_BaselinePlainAppend(benchmark::State& state)
{
    const QString path = QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath(QStringLiteral("plain.log"));
    for (auto _ : state) {
        state.PauseTiming();
        truncate(path);
        state.ResumeTiming();
        for (int i = 0; i < kLines; ++i) {
            // A new QFile for each line: its destructor flushes and closes, which gives the open,
            // append, close cycle the logs are compared with.
            QFile out(path);
            out.open(QIODevice::WriteOnly | QIODevice::Append);
            out.write(lineText(i).toUtf8() + '\n');
        }
    }
    report(state, path);
}
BENCHMARK(BM_BaselinePlainAppend)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AppLogDuringSession(benchmark::State& state)
{
    SecureLogger logger;
    SecureLogger::setConsolePrintHook({});
    // The session ends an hour from now, far enough ahead to cover the three iterations. It must
    // begin before currentLogPath is read, because the result is dereferenced without a check.
    logger.beginSession(QByteArray(32, '\x5a'), QStringLiteral("bench"), DebugLogSessionType::localDiagnostic,
        QDateTime::currentDateTimeUtc().addSecs(3600));
    const QString path = *logger.currentLogPath();
    for (auto _ : state) {
        state.PauseTiming();
        truncate(path);
        state.ResumeTiming();
        for (int i = 0; i < kLines; ++i)
            logger.log(lineText(i));
    }
    report(state, path);
    // Comes after report, which still has to read the session's log file.
    logger.clear();
}
BENCHMARK(BM_AppLogDuringSession)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AppLogWithoutSession(benchmark::State& state)
{
    SecureLogger logger;
    // Built once outside the loop, so the log call is timed without the cost of formatting the
    // line.
    const QString text = lineText(1);
    for (auto _ : state) {
        for (int i = 0; i < kLines; ++i)
            logger.log(text);
    }
    state.counters["lines_per_second"] = benchmark::Counter(double(kLines) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppLogWithoutSession)->Unit(benchmark::kMicrosecond);

void BM_ErrorJournalAppend(benchmark::State& state)
{
    // The journal keeps a pointer to the store, so the store is declared first and is destroyed
    // last.
    MemoryStore store;
    ErrorJournal journal(&store);
    const QString path = *journal.file(true);
    for (auto _ : state) {
        state.PauseTiming();
        truncate(path);
        state.ResumeTiming();
        // Stays below the journal's 1 MiB limit only for part of the run; the size rule is part of the cost.
        for (int i = 0; i < kLines; ++i)
            journal.append(QStringLiteral("entry-pool"), lineText(i));
    }
    report(state, path);
}
BENCHMARK(BM_ErrorJournalAppend)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir data;
    // Must be set before the benchmarks run, since the plain baseline builds its path from it. The
    // directory object lives in main, so the files stay until every benchmark has finished.
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
