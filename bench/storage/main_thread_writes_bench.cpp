// What a settings write and an operational event put cost the main thread: each change is
// made from inside the running event loop while a 1 ms timer ticks, and the loop runs until
// its answer comes. A settings write rewrites the preferences file (40 small members and one
// text of 0 or 200,000 characters) with its fsyncs; a put appends one sealed record to the
// outbox file with its fsync and acks it again.
//
// Counters: max_stall_ms, the longest gap the main thread's timer saw (wall clock: it holds
// the fsyncs, and grows on a loaded machine); max_busy_ms, the most CPU time the main thread
// spent between two ticks; answer_ms, the mean time until the change's answer.
#include "app/log/operational_error_outbox.h"
#include "app/platform/json_preferences_store.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <time.h>

#include <functional>

namespace {

qint64 mainThreadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Stalls {
    double maxStallMs = 0;
    double maxBusyMs = 0;
    double answerMsSum = 0;
};

// Runs the event loop with the ticker, makes the change from inside it and waits for its answer.
template <typename T> void measure(Stalls& stalls, const std::function<Future<T>()>& change)
{
    QEventLoop loop;
    QElapsedTimer sinceTick;
    QElapsedTimer sinceChange;
    qint64 longest = 0;
    qint64 busiest = 0;
    qint64 cpuAtTick = mainThreadCpuNs();
    qint64 answeredAt = -1;
    bool answered = false;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
        longest = std::max(longest, sinceTick.nsecsElapsed());
        sinceTick.restart();
        const qint64 cpu = mainThreadCpuNs();
        busiest = std::max(busiest, cpu - cpuAtTick);
        cpuAtTick = cpu;
        if (answered)
            loop.quit();
    });
    QTimer::singleShot(2, &loop, [&] {
        sinceChange.start();
        const Future<T> answer = change();
        answer.onReady([&] {
            answeredAt = sinceChange.nsecsElapsed();
            answered = true;
        });
    });
    sinceTick.start();
    ticker.start();
    loop.exec();
    ticker.stop();
    stalls.maxStallMs = std::max(stalls.maxStallMs, double(longest) / 1e6);
    stalls.maxBusyMs = std::max(stalls.maxBusyMs, double(busiest) / 1e6);
    stalls.answerMsSum += double(answeredAt) / 1e6;
}

void report(benchmark::State& state, const Stalls& stalls)
{
    state.counters["max_stall_ms"] = stalls.maxStallMs;
    state.counters["max_busy_ms"] = stalls.maxBusyMs;
    state.counters["answer_ms"] = stalls.answerMsSum / double(std::max<qint64>(state.iterations(), 1));
}

void BM_SettingsWrite(benchmark::State& state)
{
    QTemporaryDir dir;
    const auto store = JsonPreferencesStore::open(QDir(dir.path()).filePath(QStringLiteral("preferences.json")));
    for (int i = 0; i < 40; ++i)
        store->setString(QStringLiteral("settings_key_%1").arg(i), QStringLiteral("value %1").arg(i));
    if (state.range(0) > 0)
        store->setString(QStringLiteral("large"), QString(qsizetype(state.range(0)), QLatin1Char('x')));
    store->flush();
    Stalls stalls;
    int round = 0;
    for (auto _ : state) {
        ++round;
        measure<bool>(stalls, [&] { return store->setInt(QStringLiteral("settings_window_width"), 1000 + round); });
    }
    report(state, stalls);
}

Json operationalEvent(int n)
{
    Json e = Json::object();
    e["event_id"] = "bench-" + std::to_string(n);
    e["device_id"] = "bench-device";
    e["event_type"] = "connection_session_start";
    e["event_level"] = "info";
    e["timestamp"] = 1767225600;
    e["trace_id"] = "trace-" + std::to_string(n);
    e["event_data"] = Json { { "message", "connect" } };
    return e;
}

void BM_OutboxPutAndAck(benchmark::State& state)
{
    QTemporaryDir dir;
    OperationalErrorOutbox outbox([] { return Future<std::optional<QByteArray>>::ready(QByteArray(32, 'k')); },
        QDir(dir.path()).filePath(QStringLiteral("operational-error-outbox.log.enc")));
    Stalls stalls;
    int n = 0;
    for (auto _ : state) {
        ++n;
        measure<void>(stalls, [&] { return outbox.put(operationalEvent(n)); });
        measure<void>(stalls, [&] { return outbox.ack(QStringLiteral("bench-%1").arg(n)); });
    }
    report(state, stalls);
}

BENCHMARK(BM_SettingsWrite)->Arg(0)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_OutboxPutAndAck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
