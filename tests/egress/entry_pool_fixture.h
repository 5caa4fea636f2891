/*
 * Builds an EntryPool whose storage, queries, probes and workers are fakes held by the test class,
 * so a test sets members, calls the pool and reads back what it asked for. The callbacks look at
 * those members when they are called, so account, selection, errors and stored text can change
 * after construction. A fake told to hold queues a completer, and the test finishes these in order
 * of arrival. Reads, writes, removals, queries and probes are noted before their outcome is
 * chosen, so failed and held ones count too.
 */
#pragma once

// The entry pool against scripted neighbours: storage in a map, queries answered from a
// script (or held until the test releases them), probes answered per address, the virtual
// clock at 2026-01-01T00:00:00Z.

#include "app/api/entry_pool_version_signal.h"
#include "app/egress/entry_pool.h"
#include "app/runtime/app_error.h"
#include "app/runtime/worker_executor.h"
#include "tests/support/app_log_capture.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QMap>

#include <deque>
#include <stdexcept>

namespace entry_pool_fixture {

using namespace std::chrono_literals;

// Answers per operation: the scripted replies in order (the last one repeats), a failure,
// or a held reply the test releases.
struct ScriptedEntryQueries {
    struct Call {
        QString operation;
        Json params;
    };
    QList<Call> calls;
    QMap<QString, std::deque<Json>> replies;
    QMap<QString, std::exception_ptr> failures;
    QSet<QString> held;
    std::deque<std::pair<QString, Completer<Json>>> pending;

    // A failure wins over a hold, and a hold over the scripted replies. An operation with none of
    // these answers an empty object.
    Future<Json> answer(const QString& operation, const Json& params)
    {
        calls.append({ operation, params });
        if (failures.contains(operation))
            return Future<Json>::failed(failures.value(operation));
        if (held.contains(operation)) {
            Completer<Json> c;
            // The queued copy and the returned future belong together: release() completes the one
            // and the pool waits on the other.
            pending.emplace_back(operation, c);
            return c.future();
        }
        std::deque<Json>& queue = replies[operation];
        if (queue.empty())
            return Future<Json>::ready(Json::object());
        Json reply = queue.front();
        // With replies A and B the calls get A, B, B and so on. The last one must stay, since an
        // empty queue answers an empty object.
        if (queue.size() > 1)
            queue.pop_front();
        return Future<Json>::ready(reply);
    }
    // Answers the oldest held query, whatever its operation. At least one must be pending, as
    // front() on an empty deque is undefined.
    void release(Json reply)
    {
        Completer<Json> c = pending.front().second;
        // Taken off before it is completed, because code continuing on the reply may send a query
        // that is held in this same queue.
        pending.pop_front();
        c.complete(std::move(reply));
    }
    int count(const char* operation) const
    {
        int n = 0;
        for (const Call& c : calls)
            n += c.operation == QLatin1String(operation);
        return n;
    }
};

// Worker calls run at once; with hold set each waits until the test runs it, as a busy
// worker would.
struct ScriptedWorkers final : public WorkerExecutor {
    bool hold = false;
    std::deque<std::pair<std::function<void()>, Completer<void>>> pending;
    Future<void> run(std::function<void()> call) override
    {
        if (!hold) {
            call();
            return Future<void>::ready();
        }
        pending.emplace_back(std::move(call), Completer<void>());
        return pending.back().second.future();
    }
    // Runs the oldest held call and answers it on this thread.
    void runOne()
    {
        // The entry is moved out and popped first, so a call that queues another one finds the
        // queue in order. The future completes only after the call has run, and there must be a
        // held call to take.
        auto [call, done] = std::move(pending.front());
        pending.pop_front();
        call();
        done.complete();
    }
};

// A failed sample of the address, selected, at the virtual time's start.
inline EntryProbeReport failedSample(const QString& addr)
{
    EntryProbeReport r;
    r.host = QStringLiteral("node.example");
    r.pool = QStringLiteral("pool-a");
    r.addr = addr;
    r.port = 443;
    r.selected = true;
    return r;
}

// Probe results by "addr:port"; an address without one answers inconclusive. With hold set,
// each probe waits until the test releases it.
struct ScriptedEntryProbes {
    QMap<QString, EntryProbeOutcome> results;
    QStringList probed;
    bool hold = false;
    std::deque<std::pair<QString, Completer<EntryProbeOutcome>>> pending;
    void release()
    {
        auto [key, c] = pending.front();
        pending.pop_front();
        // The result is looked up on release and not when the probe started, so a test can still
        // set or change it while the probe waits.
        c.complete(results.value(key, EntryProbeOutcome { false, true, std::nullopt, std::nullopt, std::nullopt }));
    }
    Future<EntryProbeOutcome> answer(const ServerNode& node)
    {
        const QString key = node.server() + QLatin1Char(':') + QString::number(node.port());
        probed << key;
        if (hold) {
            Completer<EntryProbeOutcome> c;
            pending.emplace_back(key, c);
            return c.future();
        }
        return Future<EntryProbeOutcome>::ready(
            results.value(key, EntryProbeOutcome { false, true, std::nullopt, std::nullopt, std::nullopt }));
    }
};

using namespace std::chrono_literals;

// The scope of account "42" on tenant "AIRPORT_X".
const QString kScope42 = QStringLiteral("[\"AIRPORT_X\",\"29b97233369abf41b5b1ddd2bda055ada0b82f220b840e511e788e6db7cdd98b\"]");
const QString kRecord = QStringLiteral("entry_pool_snapshot");
constexpr qint64 kNowMs = 1767225600000LL; // the virtual clock's 2026-01-01T00:00:00Z
constexpr qint64 kSevenDaysMs = 604800000LL;

inline Json enabledSelection()
{
    return Json { { "decision", "use_v3" }, { "authenticated_read_actions", { "user.info", "entry.pool.page" } } };
}

inline Json snapshotBody(qint64 fetchedAt, std::optional<int> lanesSchema = 1, const char* version = "v7")
{
    // One pool with two addresses, priority 1 on port 443 and priority 5 with port 0, and one host
    // that points to the pool.
    Json body { { "version", version },
        { "probe", { { "backoff_ms", { 1000, 2000 } }, { "failback_successes", 2 }, { "dwell_ms", 5000 } } },
        { "pools",
            { { "pool-a",
                Json::array({ Json { { "addr", "10.0.0.1" }, { "port", 443 }, { "priority", 1 }, { "probe_only", false } },
                    Json { { "addr", "10.0.0.2" }, { "port", 0 }, { "priority", 5 }, { "probe_only", false } } }) } } },
        { "hosts", { { "node.example", "pool-a" } } }, { "fetched_at", fetchedAt }, { "ext", { { "truncated", false } } } };
    // With nullopt the key is left out altogether, not written as null, which gives a body without
    // a lanes schema.
    if (lanesSchema)
        body["lanes_schema"] = *lanesSchema;
    return body;
}

inline QString recordText(const QString& scope, const Json& body)
{
    // The scope is itself JSON text but goes in as a string, so the record holds it with escaped
    // quotes and not as a nested array.
    return compactJsonText(Json { { "scope", scope.toStdString() }, { "snapshot", body } });
}

class EntryPoolTest : public VirtualTimeTest {
protected:
    // The members declared below are initialized before this body runs, so the pointers to signal
    // and workers and the captured this refer to finished objects when the pool is constructed.
    EntryPoolTest()
    {
        EntryPool::Dependencies deps;
        deps.clock = &clock();
        deps.versionSignal = &signal;
        deps.airportId = [this] { return airportId; };
        deps.storedAccountId = [this] { return accountId; };
        deps.userInfo = [] { return std::shared_ptr<const Json>(); };
        deps.cacheGeneration = [this] { return generation; };
        deps.providerApiSelection = [this] { return selection; };
        deps.read = [this](const QString& name) {
            reads << name;
            // An error wins over a pending read, and both win over the stored text.
            if (readError)
                return Future<std::optional<QString>>::failed(readError);
            if (pendingRead)
                return pendingRead->future();
            // QHash::value gives a null QString for a missing name, so the pool then receives an
            // optional that holds a null string, not nullopt.
            return Future<std::optional<QString>>::ready(stored.value(name));
        };
        deps.remove = [this](const QString& name) {
            removes << name;
            // A failed removal leaves the stored text in place.
            if (removeError)
                return Future<void>::failed(removeError);
            stored.remove(name);
            return Future<void>::ready();
        };
        deps.write = [this](const QString& name, const QString& value) {
            writes << name;
            // A failed write is still listed in writes, but the old text stays stored.
            if (writeError)
                return Future<void>::failed(writeError);
            stored.insert(name, value);
            return Future<void>::ready();
        };
        deps.query = [this](const QString& operation, const Json& params) { return queries.answer(operation, params); };
        deps.journal = [this](const QString& category, const QString& message) { journal << category + QStringLiteral(": ") + message; };
        deps.probeNode = [this](const ServerNode& node) { return probes.answer(node); };
        deps.recordLane = [this](const QString& code, const std::optional<QString>& pool, bool persist, const Json&) {
            // A persisted code without a pool reads "lanes_absent - persist". The details are not
            // kept.
            lanes << code + QLatin1Char(' ') + pool.value_or(QStringLiteral("-")) + (persist ? QStringLiteral(" persist") : QString());
        };
        deps.workers = &workers;
        pool = std::make_unique<EntryPool>(std::move(deps));
    }

    void store(const QString& text) { stored.insert(kRecord, text); }

    // Restores and checks that the restore settled at once (the fakes answer at once).
    void restore()
    {
        Future<void> done = pool->ensureCacheRestored();
        // A failed ASSERT_TRUE returns from restore() only; the test that called it goes on.
        ASSERT_TRUE(done.isReady());
        EXPECT_FALSE(done.hasError());
    }

    EntryPoolVersionSignal signal;
    QString airportId = QStringLiteral("AIRPORT_X");
    std::optional<QString> accountId = QStringLiteral("42");
    int generation = 3;
    std::optional<Json> selection = enabledSelection();
    QHash<QString, QString> stored;
    // While empty, reads answer at once. Once set, reads wait until the test completes it.
    std::optional<Completer<std::optional<QString>>> pendingRead;
    // A null pointer means no failure, here and in the two members below.
    std::exception_ptr readError;
    std::exception_ptr removeError;
    std::exception_ptr writeError;
    QStringList reads;
    QStringList writes;
    QStringList removes;
    QStringList journal;
    ScriptedEntryQueries queries;
    ScriptedEntryProbes probes;
    QStringList lanes;
    AppLogCapture logs;
    ScriptedWorkers workers;
    // Declared last so that it is destroyed first, while signal, workers and the lists its
    // callbacks write to still exist.
    std::unique_ptr<EntryPool> pool;
};

} // namespace entry_pool_fixture
