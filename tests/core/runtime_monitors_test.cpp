// The runtime monitors in virtual time over a running devcore engine: the poll and its
// liveness cadence, the deferred check behind the connection lock, the TUN health worker,
// the memory watchdog's thresholds and the multi-path report's back-off.

#include "tests/core/kiln_core_service_test_support.h"
#include "tests/support/kiln_core_service_peer.h"

#include "app/core/core_fault_watcher.h"
#include "app/core/tun_health_wait_worker.h"
#include "loopback.h"

#include <gtest/gtest.h>

namespace {

using namespace loopback;

constexpr qint64 kMiB = 1024LL * 1024;

class RuntimeMonitorsTest : public KilnCoreServiceTest {
protected:
    // A running engine the client believes connected.
    void connect()
    {
        makeService();
        ASSERT_TRUE(initialize());
        Future<qint64> started = bindings->start(toQString(config({ { "b1", "b1", 0 } }, directOutbound()).dump()));
        ASSERT_TRUE(waitUntilReady(started));
        ASSERT_EQ(started.result(), 0) << bindings->lastError().value_or(QString()).toStdString();
        service->setConnected(true);
    }
    ServerNode node() const
    {
        return ServerNode(QStringLiteral("127.0.0.1"), QStringLiteral("n1"), 8388, QStringLiteral("ss"), Json::object());
    }
};

TEST_F(RuntimeMonitorsTest, LivenessFollowsTheFirstTwoHealthyPollsAndThenEveryFourth)
{
    connect();
    service->startRuntimeMonitors();
    advance(Duration(0)); // the immediate check: healthy, but no probe
    EXPECT_EQ(ports.connection->probes, 0);
    const std::pair<int, int> expected[] = { { 1, 1 }, { 2, 2 }, { 3, 2 }, { 5, 2 }, { 6, 3 }, { 9, 3 }, { 10, 4 } };
    int polls = 0;
    for (const auto& [poll, probes] : expected) {
        advance(Duration(30000) * (poll - polls));
        polls = poll;
        EXPECT_EQ(ports.connection->probes, probes) << "after poll " << poll;
    }
    EXPECT_TRUE(ports.connection->recoveries.isEmpty());
}

TEST_F(RuntimeMonitorsTest, AWakeMakesTheNextHealthyPollProbe)
{
    connect();
    service->startRuntimeMonitors();
    advance(Duration(90000)); // probes after polls 1 and 2; poll 3 does not
    EXPECT_EQ(ports.connection->probes, 2);
    service->expediteLivenessProbe();
    EXPECT_EQ(service->expeditedProbeReason(), QStringLiteral("system-wake"));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] expedited liveness probe requested (system-wake)")));
    advance(Duration(30000));
    EXPECT_EQ(ports.connection->probes, 3);
}

TEST_F(RuntimeMonitorsTest, AStoppedEngineStartsRecoveryAndAHeldLockDefersTheCheck)
{
    connect();
    Future<void> lock = service->acquireConnectionLock();
    ASSERT_TRUE(lock.isReady());
    core.script({ { "exports", { { "zyn_state", { { "rc", 0 } } } } } }); // the engine stopped underneath
    service->startRuntimeMonitors(); // arms the immediate check
    // The fault watcher's ready message arms a check of its own at a real-time moment; this test
    // is about the deferred check alone.
    if (CoreFaultWatcher* watcher = service->coreFaultWatcher())
        watcher->stop();
    advance(Duration(0));
    advance(Duration(250));
    advance(Duration(250));
    EXPECT_TRUE(ports.connection->recoveries.isEmpty()); // held off while the lock is held
    service->releaseConnectionLock();
    advance(Duration(249));
    EXPECT_TRUE(ports.connection->recoveries.isEmpty());
    advance(Duration(1));
    EXPECT_EQ(ports.connection->recoveries, QStringList { QStringLiteral("zyn_state_stopped") });

    // A fault while the check is armed does not arm a second one.
    service->scheduleImmediateRuntimeCheck();
    service->scheduleImmediateRuntimeCheck();
    advance(Duration(0));
    EXPECT_EQ(ports.connection->recoveries.size(), 2);
}

TEST_F(RuntimeMonitorsTest, AFailedTunDataPlaneStartsRecovery)
{
    connect();
    Future<qint64> tun = bindings->startNativeTun({ QStringLiteral("203.0.113.7") });
    ASSERT_TRUE(waitUntilReady(tun));
    ASSERT_EQ(tun.result(), 0);
    service->beginTunStart();
    service->markTunActive();
    service->startRuntimeMonitors();
    advance(Duration(0));
    EXPECT_TRUE(ports.connection->recoveries.isEmpty());
    core.script({ { "exports", { { "tun_data_plane", { { "state", "failed" }, { "error", "device vanished" }, { "fault_id", 1 } } } } } });
    advance(Duration(30000));
    // The poll finds it; the health worker's fault notice may have armed an earlier check too.
    ASSERT_FALSE(ports.connection->recoveries.isEmpty());
    for (const QString& reason : ports.connection->recoveries)
        EXPECT_EQ(reason, QStringLiteral("tun_data_plane_failed"));
}

TEST_F(RuntimeMonitorsTest, TheHealthWorkerReportsOneFaultPerSequenceChange)
{
    connect();
    ASSERT_TRUE(waitUntilReady(bindings->startNativeTun({})));
    int ready = 0, faults = 0, exits = 0;
    QStringList errors;
    auto control = TunHealthWaitWorker::start(
        *bindings->libraryPath(),
        [&](const TunHealthWaitWorker::Message& m) {
            if (m.kind == TunHealthWaitWorker::MessageKind::ready)
                ++ready;
            else if (m.kind == TunHealthWaitWorker::MessageKind::fault)
                ++faults;
            else
                errors << m.error;
        },
        [&] { ++exits; }, 50);
    ASSERT_TRUE(waitFor([&] { return ready == 1 && control->waits() >= 5; }));
    EXPECT_EQ(faults, 0); // the same number however many waits pass

    core.script({ { "exports", { { "tun_data_plane", { { "state", "failed" }, { "error", "first" }, { "fault_id", 1 } } } } } });
    ASSERT_TRUE(waitFor([&] { return faults == 1; }));
    const int seen = control->waits();
    ASSERT_TRUE(waitFor([&] { return control->waits() >= seen + 5; }));
    EXPECT_EQ(faults, 1);

    core.script({ { "exports", { { "tun_data_plane", { { "state", "failed" }, { "error", "second" }, { "fault_id", 2 } } } } } });
    ASSERT_TRUE(waitFor([&] { return faults == 2; }));
    control->requestStop();
    ASSERT_TRUE(waitFor([&] { return exits == 1; }));
    EXPECT_EQ(faults, 2);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(RuntimeMonitorsTest, TheFaultWatcherTurnsMessagesIntoChecksAndReportsAMissingLibrary)
{
    int checks = 0;
    QStringList errors;
    CoreFaultWatcher missing(
        core.executableDir() + QStringLiteral("/nothing.so"), [&] { ++checks; }, [&](const QString& e) { errors << e; });
    missing.start();
    ASSERT_TRUE(waitFor([&] { return missing.done().isReady(); }));
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(errors.size(), 1);

    connect();
    CoreFaultWatcher watcher(
        *bindings->libraryPath(), [&] { ++checks; }, [&](const QString& e) { errors << e; }, 50);
    watcher.start();
    ASSERT_TRUE(waitFor([&] { return checks == 1; })); // the ready message counts as one
    watcher.stop();
    EXPECT_TRUE(watcher.done().isReady());
    watcher.start(); // not after a stop
    EXPECT_FALSE(watcher.isRunning());
}

TEST_F(RuntimeMonitorsTest, MemoryWatchdogDisconnectsAfterTwoSamplesInARowAtTheHardLimit)
{
    connect();
    service->beginTunStart();
    service->markTunActive();
    memory.rss = qint64(3.2 * 1024) * kMiB; // 3.2 GiB
    service->startMemoryWatchdog(node());
    EXPECT_EQ(service->memoryOverLimitSamples(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] TUN memory watchdog: rss=3276.0MB platform=linux protocol=ss")))
        << log.dump().toStdString();
    memory.rss = qint64(2.9 * 1024) * kMiB;
    advance(Duration(15000));
    EXPECT_EQ(service->memoryOverLimitSamples(), 0);
    EXPECT_EQ(ports.connection->userDisconnects, 0);

    memory.rss = 3LL * 1024 * kMiB; // exactly 3 GiB counts
    advance(Duration(15000));
    EXPECT_EQ(ports.connection->userDisconnects, 0);
    advance(Duration(15000));
    EXPECT_EQ(ports.connection->userDisconnects, 1);
    ASSERT_EQ(ports.diagnostics->crashes.size(), 1);
    const auto& crash = ports.diagnostics->crashes.first();
    EXPECT_EQ(crash.type, QStringLiteral("tun_memory_hard_limit"));
    EXPECT_EQ(crash.message,
        QStringLiteral("TUN memory usage exceeded 3072.0MB; disconnected to protect the system from an out-of-memory condition."));
    EXPECT_EQ(crash.extra["hard_limit_bytes"], 3221225472LL);
    EXPECT_EQ(crash.extra["rss_bytes"], 3221225472LL);
    EXPECT_EQ(crash.extra["platform"], "linux");
    EXPECT_EQ(crash.extra["tunnel_mode"], "tun");
    EXPECT_EQ(crash.extra["protocol"], "ss");
    EXPECT_EQ(service->lastError(), crash.message);

    advance(Duration(60000)); // the limit was hit: no further samples act
    EXPECT_EQ(ports.connection->userDisconnects, 1);

    // Below 1 GiB nothing is logged; outside TUN nothing is sampled.
    log.clear();
    memory.rss = 900 * kMiB;
    service->startMemoryWatchdog(node());
    EXPECT_FALSE(log.contains(QStringLiteral("TUN memory watchdog")));
    service->abandonTunStart();
    const int reads = memory.reads;
    advance(Duration(15000));
    EXPECT_EQ(memory.reads, reads);
}

TEST_F(RuntimeMonitorsTest, QualityReportBacksOffWithinItsBoundsAndReturnsToSixtySeconds)
{
    makeService();
    struct Case {
        int failures;
        qint64 boundMs;
    } cases[] = { { 1, 120000 }, { 2, 240000 }, { 3, 600000 }, { 7, 600000 } };
    for (const Case& c : cases) {
        KilnCoreServicePeer(*service).setMirelFailures(c.failures);
        qint64 largest = 0;
        for (int i = 0; i < 400; ++i) {
            const qint64 d = service->mirelDelay(false).count();
            ASSERT_GE(d, 0);
            ASSERT_LE(d, c.boundMs) << c.failures;
            largest = std::max(largest, d);
        }
        EXPECT_GT(largest, c.boundMs / 2) << "the delays spread over the range, failures=" << c.failures;
    }
    KilnCoreServicePeer(*service).setMirelFailures(0);
    EXPECT_EQ(service->mirelDelay(false).count(), 60000);
    for (int i = 0; i < 50; ++i)
        ASSERT_LE(service->mirelDelay(true).count(), 60000);

    // Scheduled: the gaps between runs stay within the bound of the failures so far; a
    // success is followed by a run exactly 60 s later. Each timer is run at its own deadline,
    // so two jittered runs close together are still told apart.
    ports.egress->reportAnswers = { false, false, false, false, true, true };
    service->startMirelStatusPoll();
    ASSERT_TRUE(service->mirelPollEnabled());
    QList<qint64> runs;
    QList<int> failuresAfter;
    for (int step = 0; step < 100 && runs.size() < 6; ++step) {
        ASSERT_TRUE(clock().advanceToNextTimer()) << "the poll keeps a timer while enabled";
        ASSERT_LE(ports.egress->qualityReports, runs.size() + 1) << "one run per timer";
        if (runs.size() < ports.egress->qualityReports) {
            runs << clock().monotonicNow().count();
            failuresAfter << service->mirelFailures();
        }
    }
    ASSERT_EQ(runs.size(), 6);
    EXPECT_EQ(failuresAfter, (QList<int> { 1, 2, 3, 3, 0, 0 }));
    const qint64 bounds[] = { 60000, 120000, 240000, 600000, 600000 }; // before runs 1 to 5
    EXPECT_LE(runs[0], bounds[0]);
    for (int i = 1; i < 5; ++i)
        EXPECT_LE(runs[i] - runs[i - 1], bounds[i]) << "run " << i + 1;
    EXPECT_EQ(runs[5] - runs[4], 60000);

    service->stopMirelStatusPoll();
    advance(Duration(600000));
    EXPECT_EQ(ports.egress->qualityReports, 6);
    EXPECT_FALSE(service->mirelPollEnabled());
}

TEST_F(RuntimeMonitorsTest, CancellingTheSessionTimersStopsThePollAndTheLanes)
{
    connect();
    service->startRuntimeMonitors();
    const int generation = service->laneMonitorGeneration();
    KilnCoreServicePeer(*service).pinLane(QStringLiteral("public"), QStringLiteral("h"), 443);
    service->cancelSessionTimers();
    EXPECT_EQ(service->laneMonitorGeneration(), generation + 1);
    EXPECT_TRUE(service->lanePins().isEmpty());
    EXPECT_GE(ports.network->watchdogStops, 1);
    EXPECT_GE(ports.egress->laneSessionResets, 1);
    advance(Duration(300000));
    EXPECT_EQ(ports.connection->probes, 0);
}

} // namespace
