/*
 * Checks how a latency figure is measured, stored on a node and collected for a batch, with no
 * real core library loaded. The probe tests give LatencyProbe a symbol lookup that leads to C
 * functions here, which read their script and count their calls through the global core pointer,
 * set by the fixture for each test. The batch tests replace the probe itself by ProbeScript, which
 * blocks or answers on worker threads, so they combine real waiting for those threads with a
 * virtual clock for deadlines. The remaining tests cover parsing, applying and ranking results,
 * address rewriting, job planning and the proxied client.
 */
#include "app/nodes/latency/latency_probe.h"
#include "app/nodes/latency/latency_probe_result.h"
#include "app/nodes/latency/latency_test.h"
#include "app/nodes/node_errors.h"
#include "app/runtime/spawn.h"
#include "app/transport/http_request_client.h"
#include "tests/nodes/node_test_util.h"
#include "tests/support/fixtures.h"
#include "tests/transport/scripted_http_server.h"

#include <gtest/gtest.h>

#include <QHash>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

// --- A scripted core behind the probe exports ----------------------------------------------

struct ScriptedCore {
    int asyncTask = 7; // negative: the asynchronous export refuses
    int pollsUntilReply = -1; // -1: never
    std::string reply;
    std::string pingExReply; // empty: null
    int64_t plainMs = -1;
    // The counters run on through a test that probes several times, so later expectations are
    // totals, not figures for the last call.
    int polls = 0, cancels = 0, forgets = 0, frees = 0, pingExCalls = 0, plainCalls = 0;
};
// The exports are plain function pointers and cannot carry captured state, so they reach their
// script through this global. It is null outside a ProbeExports test, and the fakes below
// dereference it unchecked.
ScriptedCore* core = nullptr;

// Allocates with malloc because fakeFree releases with std::free; new[] would not match. The extra
// byte carries the terminating zero, and the receiver owns the copy.
char* dup(const std::string& text)
{
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}
int64_t fakeAsync(const char*, uint32_t)
{
    return core->asyncTask;
}
char* fakePoll(int64_t)
{
    ++core->polls;
    // The counter already includes this call: with pollsUntilReply 3, polls 1 to 3 give null and
    // the fourth gives the text, while 0 answers the first poll. A further poll would hand out
    // another copy that needs its own release.
    return core->pollsUntilReply >= 0 && core->polls > core->pollsUntilReply ? dup(core->reply) : nullptr;
}
int32_t fakeCancel(int64_t)
{
    // The running count doubles as a nonzero return value.
    return ++core->cancels;
}
void fakeForget(int64_t)
{
    ++core->forgets;
}
void fakeFree(char* text)
{
    // Counted before the release, so a test can tell a reply that leaked (0) from one released
    // exactly once (1).
    ++core->frees;
    std::free(text);
}
char* fakePingEx(const char*, uint32_t)
{
    ++core->pingExCalls;
    // An empty script acts as an export that exists but has nothing to report, which differs from
    // an export the lookup cannot find.
    return core->pingExReply.empty() ? nullptr : dup(core->pingExReply);
}
int64_t fakePing(const char*, uint32_t)
{
    ++core->plainCalls;
    return core->plainMs;
}

// Builds a lookup in which only the listed names resolve, so a test plays a library lacking some
// exports by leaving their names out. The table and the list are copied into the returned
// function, which can therefore outlive this call.
ProbeSymbolLookup exportsOf(const QStringList& names)
{
    // The cast to void* drops the signatures, so the compiler cannot notice a fake whose
    // parameters differ from those the probe casts back to. Change both together.
    QHash<QString, void*> table {
        { QStringLiteral("zyn_ping_ex_async"), reinterpret_cast<void*>(&fakeAsync) },
        { QStringLiteral("zyn_ping_ex_poll"), reinterpret_cast<void*>(&fakePoll) },
        { QStringLiteral("zyn_ping_ex_cancel"), reinterpret_cast<void*>(&fakeCancel) },
        { QStringLiteral("zyn_ping_ex_forget"), reinterpret_cast<void*>(&fakeForget) },
        { QStringLiteral("zyn_frs"), reinterpret_cast<void*>(&fakeFree) },
        { QStringLiteral("zyn_ping_ex"), reinterpret_cast<void*>(&fakePingEx) },
        { QStringLiteral("zyn_ping"), reinterpret_cast<void*>(&fakePing) },
    };
    return [table, names](const char* name) -> void* {
        const QString key = QString::fromLatin1(name);
        // A name that is listed but absent from the table also gives null, since QHash::value
        // returns a default pointer for a missing key.
        return names.contains(key) ? table.value(key) : nullptr;
    };
}

// Holds the same seven names as the table in exportsOf; one dropped here would turn into a missing
// export in the tests that pass this list.
const QStringList kAll { QStringLiteral("zyn_ping_ex_async"), QStringLiteral("zyn_ping_ex_poll"), QStringLiteral("zyn_ping_ex_cancel"),
    QStringLiteral("zyn_ping_ex_forget"), QStringLiteral("zyn_frs"), QStringLiteral("zyn_ping_ex"), QStringLiteral("zyn_ping") };

// Virtual time for the probe loop: each pause moves it on.
struct SteppedTime {
    qint64 now = 0;
    // Both functions capture this object, so it must outlive the timing. The pause only adds to
    // the clock and never sleeps, which lets a loop of several seconds finish at once.
    ProbeLoopTiming timing()
    {
        return ProbeLoopTiming { [this] { return now; }, [this](int ms) { now += ms; } };
    }
};

// Points the fakes at this fixture's own script for the length of one test. GoogleTest builds a
// new fixture for each test, so the counters and the clock start from zero again.
class ProbeExports : public ::testing::Test {
protected:
    void SetUp() override { core = &scripted; }
    // Cleared so that no pointer to the destroyed script stays behind for a later test.
    void TearDown() override { core = nullptr; }
    ScriptedCore scripted;
    SteppedTime time;
};

} // namespace

TEST(LatencyProbeResult, ParsesTheCoreDocument)
{
    // Wraps the text in a JSON string value instead of parsing it, so decoding is left to
    // parseProbeResult. The round trips below pass an object directly; both forms are accepted.
    auto parse = [](const char* text) { return parseProbeResult(Json(std::string(text))); };
    // A figure written as text is read as a number. With no cold_ms the cold figure takes the
    // returned one, 42, while a missing warm figure stays empty.
    const auto textMs = parse(R"({"ok":true,"returned_ms":"42"})");
    ASSERT_TRUE(textMs);
    EXPECT_EQ(textMs->returnedMs, 42);
    EXPECT_EQ(textMs->coldMs, 42);
    EXPECT_EQ(textMs->warmMs, std::nullopt);
    // A success needs a figure that is not negative, so this document is refused as a whole.
    EXPECT_FALSE(parse(R"({"ok":true,"returned_ms":-1})"));
    // The ok field must be a real boolean, although text is accepted for flags such as
    // used_fallback_target and degraded below.
    EXPECT_FALSE(parse(R"({"ok":"true","returned_ms":5})"));
    EXPECT_FALSE(parse(R"([1])"));
    EXPECT_FALSE(parse("not json"));

    // The fraction of 120.9 is cut off, not rounded up, and the flag written as the text TRUE
    // counts as true.
    const auto full = parse(
        R"({"ok":true,"returned_ms":120.9,"cold_ms":130,"warm_ms":80,"target":"t","target_label":"L","used_fallback_target":"TRUE","used_cold_fallback":false})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->returnedMs, 120);
    EXPECT_EQ(full->warmMs, 80);
    EXPECT_TRUE(full->usedFallbackTarget);
    EXPECT_FALSE(full->usedColdFallback);
    // Comparing the compact text pins down the order of the keys as well as their values.
    EXPECT_EQ(compact(full->toJson()),
        R"({"ok":true,"returned_ms":120,"cold_ms":130,"warm_ms":80,"target":"t","target_label":"L","used_fallback_target":true,"used_cold_fallback":false})");
    EXPECT_EQ(parseProbeResult(full->toJson()), full);

    // A failure kind that is not recognised becomes unknown and is written back as such, so the
    // original word does not survive a round trip. The stage is free text and is kept.
    const auto failed = parse(R"({"ok":false,"failure_kind":"weird","degraded":"true","failure_stage":"dial"})");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failureKind, LatencyFailureKind::unknown);
    EXPECT_EQ(compact(failed->toJson()), R"({"ok":false,"failure_kind":"unknown","degraded":true,"failure_stage":"dial"})");
    EXPECT_EQ(parseProbeResult(failed->toJson()), failed);
    EXPECT_EQ(parse(R"({"ok":false,"failure_kind":"transport_failed"})")->failureKind, LatencyFailureKind::transportFailed);
}

TEST_F(ProbeExports, AsyncProbeThatNeverCompletesIsCancelledAndForgotten)
{
    // The empty function passed here means that nobody can cancel; the loop must cope with it and
    // run to its time limit.
    const auto result = LatencyProbe::pingInWorker(exportsOf(kAll), QStringLiteral("{}"), 5000, {}, time.timing());
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(time.now, 6000); // polled until time-out + 1000 ms
    // With pauses of 50 ms the loop polls at 0, 50 and so on up to 5950, which is 120 polls, and
    // the last one makes 121.
    EXPECT_EQ(scripted.polls, 6000 / 50 + 1); // and once more after the loop
    EXPECT_EQ(scripted.cancels, 1);
    EXPECT_EQ(scripted.forgets, 1);
    EXPECT_EQ(scripted.pingExCalls + scripted.plainCalls, 0); // no fallback once the task was taken
}

TEST_F(ProbeExports, AsyncReplyIsReleasedOnceAndForgotten)
{
    // Three empty polls come first, so the reply arrives on the fourth.
    scripted.pollsUntilReply = 3;
    scripted.reply = R"({"ok":true,"returned_ms":33})";
    const auto result = LatencyProbe::pingInWorker(exportsOf(kAll), QStringLiteral("{}"), 5000, {}, time.timing());
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["returned_ms"], 33);
    // The reply text belongs to the probe, which must give it back through the library's own
    // release export. A finished task is still forgotten, but there is nothing left to cancel.
    EXPECT_EQ(scripted.frees, 1);
    EXPECT_EQ(scripted.forgets, 1);
    EXPECT_EQ(scripted.cancels, 0);
}

// The cancel request is already there before the first poll. The task was accepted all the same,
// so it still has to be both cancelled and forgotten.
TEST_F(ProbeExports, ShouldCancelEndsPollingAtOnce)
{
    const auto result = LatencyProbe::pingInWorker(
        exportsOf(kAll), QStringLiteral("{}"), 5000, [] { return true; }, time.timing());
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(scripted.polls, 1); // only the extra poll after the loop
    EXPECT_EQ(scripted.cancels, 1);
    EXPECT_EQ(scripted.forgets, 1);
}

// Walks down the chain of exports from asynchronous to structured to plain. The script and the
// counters carry over from one step to the next, so asyncTask stays at -1 throughout.
TEST_F(ProbeExports, FallbackOrder)
{
    // The asynchronous export refuses the task: the structured export answers.
    scripted.asyncTask = -1;
    scripted.pingExReply = R"({"ok":true,"returned_ms":9,"warm_ms":4})";
    auto result = LatencyProbe::pingInWorker(exportsOf(kAll), QStringLiteral("{}"), 5000, {}, time.timing());
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["warm_ms"], 4);
    // The structured reply goes back through the same release export as an asynchronous one.
    EXPECT_EQ(scripted.frees, 1);

    // Without both newer exports the plain one measures; cold fallback, no warm figure.
    scripted.plainMs = 17;
    result = LatencyProbe::pingInWorker(exportsOf({ QStringLiteral("zyn_ping") }), QStringLiteral("{}"), 5000, {}, time.timing());
    ASSERT_TRUE(result);
    // The plain export gives a bare number, which is widened to the complete document: unknown
    // fields are written as null instead of being left out.
    EXPECT_EQ(compact(*result),
        R"({"ok":true,"returned_ms":17,"cold_ms":17,"warm_ms":null,"target":null,"target_label":null,"used_fallback_target":false,"used_cold_fallback":true})");

    // An unusable structured document falls to the plain export too; a negative figure is none.
    scripted.pingExReply = R"({"ok":"maybe"})";
    scripted.plainMs = -1;
    // Here the three ways fail in turn: the task is refused, the structured document has no
    // boolean ok, and the plain figure is -1.
    EXPECT_EQ(LatencyProbe::pingInWorker(exportsOf(kAll), QStringLiteral("{}"), 5000, {}, time.timing()), std::nullopt);
    // One call came from the 17 ms step and one from the step just above; the first step was
    // answered before the plain export was reached.
    EXPECT_EQ(scripted.plainCalls, 2);
    // With no export found at all, and below with no library to open, the outcome is an empty
    // result and not an exception.
    EXPECT_EQ(LatencyProbe::pingInWorker(exportsOf({}), QStringLiteral("{}"), 5000, {}, time.timing()), std::nullopt);
    EXPECT_EQ(LatencyProbe::probeOnce(QStringLiteral("/nonexistent/libzyncore.so"), QStringLiteral("{}"), 5000), std::nullopt);
}

// --- Results, the fastest node and the rewrite ----------------------------------------------

TEST(LatencyResults, ApplyResult)
{
    ServerNode node = makeNode("vless", "{}");
    LatencyProbeResult ok = LatencyProbeResult::plainSuccess(120);
    // A warm figure wins as the node's latency, 80 here, while the cold figure stays beside it.
    // Once it is reset the latency goes back to 120.
    ok.warmMs = 80;
    LatencyTest::applyResult(node, ok);
    EXPECT_EQ(node.probe().latencyMs, 80);
    EXPECT_EQ(node.probe().coldMs, 120);
    ok.warmMs.reset();
    LatencyTest::applyResult(node, ok);
    EXPECT_EQ(node.probe().latencyMs, 120);

    // A result with nothing set counts as a failure. Its latency becomes -1, which is different
    // from an empty value: -1 means probed without success, empty means no figure yet.
    LatencyProbeResult failed;
    failed.failureStage = QStringLiteral("dial");
    failed.degraded = true;
    LatencyTest::applyResult(node, failed);
    EXPECT_EQ(node.probe().latencyMs, -1);
    EXPECT_EQ(node.probe().coldMs, std::nullopt);
    EXPECT_FALSE(node.probe().probeTargetSideFailure);
    EXPECT_EQ(node.probe().probeDegraded, true);
    EXPECT_FALSE(node.probe().probeCertificateRejected);
    // The target_http stage puts the failure on the target's side, while dial above did not.
    failed.failureStage = QStringLiteral("target_http");
    LatencyTest::applyResult(node, failed);
    EXPECT_TRUE(node.probe().probeTargetSideFailure);
    // No result at all also counts as a failure, but one without details, so the flags of the
    // earlier failure must go.
    LatencyTest::applyResult(node, std::nullopt);
    EXPECT_FALSE(node.probe().probeTargetSideFailure);
    EXPECT_EQ(node.probe().probeDegraded, false);

    // A refused certificate is the node's own stage, never a target-side failure.
    failed.failureStage = QStringLiteral("tls_handshake");
    LatencyTest::applyResult(node, failed);
    EXPECT_TRUE(node.probe().probeCertificateRejected);
    EXPECT_FALSE(node.probe().probeTargetSideFailure);
    LatencyTest::applyResult(node, std::nullopt);
    EXPECT_FALSE(node.probe().probeCertificateRejected);
    LatencyTest::applyResult(node, failed);
    // A success has to clear the refused certificate too, not just a failure without details.
    LatencyTest::applyResult(node, ok);
    EXPECT_FALSE(node.probe().probeCertificateRejected);
}

// The smallest figure that is not negative wins. Only when there is none does a degraded node get
// its chance.
TEST(LatencyResults, PickFastestNode)
{
    auto withLatency = [](const char* name, std::optional<qint64> ms, bool degraded = false) {
        ServerNode node = makeNode("vless", "{}", {}, "example.com", 443, name);
        node.probe().latencyMs = ms;
        node.probe().probeDegraded = degraded;
        return node;
    };
    EXPECT_EQ(pickFastestNode({}), std::nullopt);
    EXPECT_EQ(pickFastestNode({ withLatency("a", 120), withLatency("b", -1), withLatency("c", 45) })->name(), QStringLiteral("c"));
    // Node c is marked degraded but was never measured, so b is chosen: the fallback asks for the
    // flag together with a figure of -1.
    EXPECT_EQ(pickFastestNode({ withLatency("a", -1), withLatency("b", -1, true), withLatency("c", std::nullopt, true) })->name(),
        QStringLiteral("b"));
    EXPECT_EQ(pickFastestNode({ withLatency("a", -1), withLatency("b", std::nullopt) }), std::nullopt);
}

TEST(LatencyResults, SwapHostForIp)
{
    const QHash<QString, QString> resolved { { QStringLiteral("h.example"), QStringLiteral("192.0.2.1") } };
    // Only hosts found in the map change, so the second entry keeps its name. The port beside the
    // first address is untouched.
    Json vless = J(R"({"c":"a2","s":{"vn":[{"a":"h.example","p":1},{"a":"other"}]}})");
    LatencyTest::swapHostForIp(vless, resolved);
    EXPECT_EQ(compact(vless), R"({"c":"a2","s":{"vn":[{"a":"192.0.2.1","p":1},{"a":"other"}]}})");
    // Entries in an sv list keep the host name even though the map has an address for it.
    Json trojan = J(R"({"c":"a3","s":{"sv":[{"a":"h.example"}]}})");
    LatencyTest::swapHostForIp(trojan, resolved);
    EXPECT_EQ(compact(trojan), R"({"c":"a3","s":{"sv":[{"a":"h.example"}]}})");
    // A plain address is replaced, whereas an endpoint keeps its domain and has the address filled
    // in beside it.
    Json other = J(R"({"s":{"address":"h.example","endpoint":{"domain":"h.example","ip":""}}})");
    LatencyTest::swapHostForIp(other, resolved);
    EXPECT_EQ(compact(other), R"({"s":{"address":"192.0.2.1","endpoint":{"domain":"h.example","ip":"192.0.2.1"}}})");
}

TEST(LatencyBatchPlan, JobListsAndDeadline)
{
    // Nodes are dealt out in turn to four lists: list i gets i, i + 4, i + 8 and so on, so lengths
    // differ by at most one.
    const QList<QList<int>> ten = LatencyTest::planBatchJobs(10);
    ASSERT_EQ(ten.size(), 4);
    EXPECT_EQ(ten[0], (QList<int> { 0, 4, 8 }));
    EXPECT_EQ(ten[1], (QList<int> { 1, 5, 9 }));
    EXPECT_EQ(ten[2], (QList<int> { 2, 6 }));
    EXPECT_EQ(ten[3], (QList<int> { 3, 7 }));
    // The argument is the length of the longest list. The figures fit 7500 ms for each job plus
    // 2000 ms: 3 jobs give 24500 and 1 job gives 9500.
    EXPECT_EQ(LatencyTest::batchDeadlineMs(3), 24500);
    // With fewer nodes than workers there are fewer lists, not empty ones.
    EXPECT_EQ(LatencyTest::planBatchJobs(3), (QList<QList<int>> { { 0 }, { 1 }, { 2 } }));
    EXPECT_EQ(LatencyTest::batchDeadlineMs(1), 9500);
}

// --- The batch ------------------------------------------------------------------------------

namespace {

// Probes on the worker threads: answer by port, or hold until released.
struct ProbeScript {
    // Guards released only. The two counters are atomic because the test thread reads them while
    // workers are still running.
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    std::atomic<int> started { 0 };
    std::atomic<int> cancelSeen { 0 };
    // Read by the workers without the lock, so it must be filled before a batch starts and left
    // alone afterwards.
    QSet<int> holdPorts;

    std::optional<Json> probe(const QString& outbound, const std::function<bool()>& shouldCancel)
    {
        // Counted before any blocking, so a test can wait until a held probe is really inside this
        // call.
        ++started;
        const Json description = Json::parse(outbound.toStdString());
        // This path fits the description built for the shadowsocks nodes of this fixture; a
        // protocol with another layout would make it throw.
        const int port = description["s"]["sv"][0]["p"].get<int>();
        if (holdPorts.contains(port)) {
            std::unique_lock guard(lock);
            // The condition is checked before sleeping and after each wake-up, so an early release
            // is not lost and a spurious wake-up does not end the hold.
            changed.wait(guard, [this] { return released; });
            // Asked only after the release, so a test must raise the stop request first if it
            // wants it counted.
            if (shouldCancel())
                ++cancelSeen;
            return std::nullopt;
        }
        if (port >= 9000)
            return std::nullopt;
        return LatencyProbeResult::plainSuccess(port).toJson();
    }
    void release()
    {
        {
            // The flag changes under the lock; otherwise a worker could test it, miss the
            // notification and then sleep for good.
            std::lock_guard guard(lock);
            released = true;
        }
        changed.notify_all();
    }
};

class LatencyBatch : public VirtualTimeTest {
protected:
    ProbeScript script;
    bool loadable = true;
    QList<QStringList> bypassSteps;

    // The neighbours capture the fixture and answer with futures that are ready at once, so the
    // waiting left in a batch comes from its worker threads and the virtual clock. The loadable
    // flag is read when the core is loaded, not here.
    LatencyTest makeTest()
    {
        LatencyTestNeighbours n;
        n.loadCore = [this] {
            return Future<std::optional<QString>>::ready(
                loadable ? std::optional<QString>(QStringLiteral("/fake/libzyncore.so")) : std::nullopt);
        };
        n.probe = [this](const QString&, const QString& outbound, int, const std::function<bool()>& shouldCancel) {
            return script.probe(outbound, shouldCancel);
        };
        n.entryPoolProbeNode = [](const ServerNode& node) { return Future<ServerNode>::ready(node); };
        // One address with spaces around it, one host name and one empty entry: only the first,
        // trimmed, is expected to reach the bypass.
        n.serviceDnsList = [] { return QStringList { QStringLiteral(" 10.0.0.53 "), QStringLiteral("dns.example"), QString() }; };
        // Records the addresses and then runs the step it was given; a version that did not call
        // the step would leave the batch without its work.
        n.extendBypass = [this](const QStringList& addresses, std::function<Future<void>()> step) {
            bypassSteps.push_back(addresses);
            return step();
        };
        n.clock = &clock();
        return LatencyTest(n);
    }

    // Shadowsocks nodes on IP servers (no lookups) whose port is the latency the script reports.
    static std::shared_ptr<QList<ServerNode>> nodesWithPorts(const QList<int>& ports)
    {
        auto nodes = std::make_shared<QList<ServerNode>>();
        ServerNodeExtras extras;
        extras.uuid = QStringLiteral("pw");
        for (int port : ports)
            nodes->push_back(makeNode("shadowsocks", "{}", extras, "127.0.0.1", port, "n"));
        return nodes;
    }
};

} // namespace

TEST_F(LatencyBatch, AppliesEveryResultAndSkipsNodesWithoutADescription)
{
    LatencyTest test = makeTest();
    // Ports from 9000 upwards make the script fail, so the fourth node ends at -1 while the others
    // report their port.
    auto nodes = nodesWithPorts({ 11, 12, 13, 9001, 15 });
    // An unknown protocol has no outbound description, so this node cannot be probed.
    nodes->push_back(makeNode("nosuch", "{}", {}, "127.0.0.1", 16, "odd"));
    (*nodes)[5].probe().latencyMs = 77;
    QList<std::optional<qint64>> reported;
    Future<void> batch = test.runBatch(nodes, [&reported](const ServerNode&, std::optional<qint64> ms) { reported.push_back(ms); });
    ASSERT_TRUE(waitUntilReady(batch));
    batch.result();
    EXPECT_EQ((*nodes)[0].probe().latencyMs, 11);
    EXPECT_EQ((*nodes)[4].probe().latencyMs, 15);
    EXPECT_EQ((*nodes)[3].probe().latencyMs, -1);
    EXPECT_EQ((*nodes)[5].probe().latencyMs, 77); // skipped: keeps its earlier figure
    // The failed node is reported as well; only the skipped one is missing from the six.
    EXPECT_EQ(reported.size(), 5);
    EXPECT_EQ(pickFastestNode(*nodes)->port(), 11);
    // The resolving step lets the service's DNS servers past a TUN, the probing step the nodes.
    EXPECT_EQ(bypassSteps, (QList<QStringList> { { QStringLiteral("10.0.0.53") }, { QStringLiteral("127.0.0.1") } }));
}

TEST_F(LatencyBatch, CoreThatCannotLoadFailsTheBatch)
{
    loadable = false;
    LatencyTest test = makeTest();
    Future<void> batch = test.runBatch(nodesWithPorts({ 1 }));
    ASSERT_TRUE(waitUntilReady(batch));
    try {
        // Reading the result rethrows the stored exception, so reaching FAIL means the batch ended
        // without an error.
        batch.result();
        FAIL();
    } catch (const NodeStateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Kiln FFI initialization failed for latency test"));
    }
    // An empty batch is finished at once and does not fail, although the core still cannot be
    // loaded.
    EXPECT_TRUE(test.runBatch(std::make_shared<QList<ServerNode>>()).isReady());
}

TEST_F(LatencyBatch, DeadlineStopsWorkersWithoutKillingThem)
{
    // 10 nodes: the first worker's first probe (node 0) never returns by itself.
    LatencyTest test = makeTest();
    // The lists are {0,4,8}, {1,5,9}, {2,6} and {3,7}, so holding node 0 also keeps nodes 4 and 8
    // waiting.
    auto nodes = nodesWithPorts({ 500, 21, 22, 23, 24, 25, 26, 27, 28, 29 });
    script.holdPorts = { 500 };
    for (ServerNode& node : *nodes)
        node.probe().latencyMs = 1234;
    Future<void> batch = test.runBatch(nodes);
    // Let the three free workers finish their lists in real time, the held one start.
    auto settled = [&] {
        // Eight starts are the held probe plus 3 + 2 + 2 from the free workers. The starts alone
        // are not enough, because a result is applied later, so the last node of each free list is
        // checked too.
        return script.started.load() == 8 && (*nodes)[9].probe().latencyMs != 1234 && (*nodes)[6].probe().latencyMs != 1234
            && (*nodes)[7].probe().latencyMs != 1234;
    };
    // This limit runs in real time because the threads do. Events are processed while waiting so
    // that the workers' reports reach the nodes; the virtual clock stands still.
    QDeadlineTimer limit(5000);
    while (!settled() && !limit.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(settled()) << script.started.load();
    EXPECT_EQ((*nodes)[9].probe().latencyMs, 29);

    // One millisecond short of the 24500 that the longest list, three jobs, allows.
    advance(Duration(24499));
    EXPECT_FALSE(batch.isReady());
    advance(Duration(1)); // the deadline: the stop flag is raised, 300 ms of grace follow
    advance(Duration(300));
    ASSERT_TRUE(batch.isReady());
    batch.result();
    // The held worker is still inside its probe; its list's other nodes keep their fields.
    EXPECT_EQ((*nodes)[0].probe().latencyMs, 1234);
    EXPECT_EQ((*nodes)[4].probe().latencyMs, 1234);
    EXPECT_EQ((*nodes)[8].probe().latencyMs, 1234);

    // Without this the worker would stay blocked on a script that is destroyed with the fixture.
    script.release();
    QDeadlineTimer drain(2000);
    while (script.cancelSeen.load() == 0 && !drain.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(script.cancelSeen.load(), 1); // the probe in flight saw the stop request
    // One more round of events gives a late report the chance to arrive before the node is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_EQ((*nodes)[0].probe().latencyMs, 1234); // its late report was dropped
    EXPECT_EQ(script.started.load(), 8); // nodes 4 and 8 were never started
}

TEST_F(LatencyBatch, CancelStopsTheBatch)
{
    LatencyTest test = makeTest();
    // Eight nodes give four lists of two, and the first node of each list is held, so each worker
    // is stuck on its first job.
    auto nodes = nodesWithPorts({ 500, 501, 502, 503, 31, 32, 33, 34 });
    script.holdPorts = { 500, 501, 502, 503 };
    Future<void> batch = test.runBatch(nodes);
    QDeadlineTimer limit(5000);
    while (script.started.load() < 4 && !limit.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Cancelling must come before the release: a released probe asks for the stop request straight
    // away and would otherwise find none.
    test.cancelBatches();
    script.release();
    ASSERT_TRUE(waitUntilReady(batch)); // ends without its 17 s deadline
    batch.result();
    EXPECT_EQ(script.cancelSeen.load(), 4);
    EXPECT_EQ(script.started.load(), 4); // no further job was taken
    // Empty, not -1, because this node was never probed.
    EXPECT_EQ((*nodes)[4].probe().latencyMs, std::nullopt);
}

TEST_F(LatencyBatch, ProbeLiveness)
{
    LatencyTest test = makeTest();
    Future<std::optional<Json>> result = test.probeLiveness((*nodesWithPorts({ 42 }))[0], 16000);
    ASSERT_TRUE(waitUntilReady(result));
    ASSERT_TRUE(result.result());
    EXPECT_EQ((*result.result())["returned_ms"], 42);
    EXPECT_TRUE(test.coreLoaded());
    EXPECT_EQ(test.libraryPath(), QStringLiteral("/fake/libzyncore.so"));

    Future<std::optional<Json>> unsupported = test.probeLiveness(makeNode("nosuch", "{}"), 16000);
    // The failure is there at once, with no waiting for a worker, since the node has no
    // description to send.
    ASSERT_TRUE(unsupported.isReady());
    EXPECT_THROW(unsupported.result(), NodeStateError);

    loadable = false;
    // A new object is needed because the first one has already loaded its core.
    LatencyTest unloaded = makeTest();
    Future<std::optional<Json>> none = unloaded.probeLiveness((*nodesWithPorts({ 42 }))[0], 16000);
    ASSERT_TRUE(waitUntilReady(none));
    // Unlike a batch, a single probe answers a core that cannot load with an empty result instead
    // of an error.
    EXPECT_EQ(none.result(), std::nullopt);
}

// The speed test's client: the request goes to the HTTP listener at the port of the moment it
// is sent (a later connect's), as a proxy request for the whole URL.
TEST(LatencyProxiedHttpClient, SendsThroughTheHttpListenerOfTheMoment)
{
    ScriptedHttpServer listener;
    listener.setHandler(
        [](QTcpSocket* socket, const ReceivedRequest&) { socket->write(ScriptedHttpServer::reply(200, "through the listener")); });
    LatencyTest test(LatencyTestNeighbours {});
    // The client is created while port 1 is set and used after the change; a client that kept the
    // port from its creation would not reach the listener.
    test.setHttpPort(1);
    const std::unique_ptr<HttpRequestClient> client = test.createProxiedHttpClient();
    test.setHttpPort(listener.port());

    auto exchange = [](HttpRequestClient& http) -> QCoro::Task<std::pair<int, QByteArray>> {
        // The .invalid domain is reserved and never resolves, so the answer can only have come
        // through the listener.
        const HttpResponseHead head = co_await http.get(QUrl(QStringLiteral("http://speed.invalid/file")), {});
        const std::optional<QByteArray> body = co_await http.readBody(1024);
        co_return std::pair<int, QByteArray>(head.status, body.value_or(QByteArray()));
    };
    const Future<std::pair<int, QByteArray>> done = toFuture(exchange(*client));
    ASSERT_TRUE(waitUntilReady(done));
    ASSERT_FALSE(done.hasError());
    EXPECT_EQ(done.result().first, 200);
    EXPECT_EQ(done.result().second, QByteArray("through the listener"));
    ASSERT_EQ(listener.requests().size(), 1);
    // A proxy request names the whole URL in its request line, where a direct one would carry only
    // the path.
    EXPECT_EQ(listener.requests()[0].target, QByteArray("http://speed.invalid/file"));
}
