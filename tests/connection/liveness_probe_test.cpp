// The liveness probe over a loaded (idle) devcore the client believes connected, with the
// node probe and the traffic record scripted: what counts toward a reconnect, what holds the
// count, the refund after a recovery and results dropped because the connection changed.

#include "app/connection/connection_lifecycle.h"
#include "app/connection/liveness_probe.h"
#include "tests/core/kiln_core_service_test_support.h"
#include "tests/support/kiln_core_service_peer.h"

#include <gtest/gtest.h>

namespace {

ProbeResult reply(const char* text)
{
    return ProbeResult::parse(Json(std::string(text)));
}

class LivenessProbeTest : public KilnCoreServiceTest {
protected:
    void SetUp() override
    {
        makeService(Core::loaded);
        service->adoptSwitchedNode(
            ServerNode(QStringLiteral("198.51.100.7"), QStringLiteral("n1"), 8388, QStringLiteral("ss"), Json::object()),
            QStringLiteral("cs-1"));
        service->setConnected(true);
        LivenessProbe::Neighbours n;
        n.core = service.get();
        n.lifecycle = &lifecycle;
        n.probeNode = [this](const ServerNode&) {
            ++probes;
            if (pendingProbe)
                return pendingProbe->future();
            return Future<ProbeResult>::ready(answers.isEmpty() ? reply(R"({"ok":true,"returned_ms":40})") : answers.takeFirst());
        };
        n.trafficSample = [this]() -> std::optional<LaneTrafficStats> {
            if (samples.isEmpty())
                return std::nullopt;
            return samples.size() == 1 ? samples.first() : samples.takeFirst();
        };
        n.startRecovery = [this](const ProbeResult& r) { recoveries << r; };
        n.reportStaleTunnel = [this](const std::optional<QString>& wake, const ProbeResult&) { staleReports << wake; };
        n.failbackTick = [this](const ServerNode&) { ++failbackTicks; };
        probe = std::make_unique<LivenessProbe>(n);
    }

    void countFailedProbes(int count)
    {
        for (int i = 0; i < count; ++i)
            service->countLivenessFailure();
    }

    void run()
    {
        Future<void> done = probe->probe();
        QCoreApplication::processEvents();
        ASSERT_TRUE(done.isReady());
    }

    static LaneTrafficStats traffic(qint64 down, const char* scope = "1")
    {
        return LaneTrafficStats { QString::fromLatin1(scope), QStringLiteral("p0"), QStringLiteral("cs-1"), down };
    }

    ConnectionLifecycle lifecycle;
    std::unique_ptr<LivenessProbe> probe;
    int probes = 0;
    QList<ProbeResult> answers;
    std::optional<Completer<ProbeResult>> pendingProbe;
    QList<std::optional<LaneTrafficStats>> samples;
    QList<ProbeResult> recoveries;
    QList<std::optional<QString>> staleReports;
    int failbackTicks = 0;
};

TEST_F(LivenessProbeTest, ThreeUnreachableProbesInARowStartTheRecovery)
{
    const ProbeResult dialFailed = reply(R"({"ok":false,"failure_kind":"node_unreachable","failure_stage":"dial"})");
    answers = { dialFailed, dialFailed, dialFailed };
    run();
    run();
    EXPECT_TRUE(recoveries.isEmpty());
    EXPECT_EQ(service->livenessFailures(), 2);
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Liveness probe FAILED node_unreachable (2/3) node=198.51.100.7:8388")));
    run();
    ASSERT_EQ(recoveries.size(), 1);
    EXPECT_EQ(recoveries[0].failureStage, QStringLiteral("dial"));
    EXPECT_EQ(staleReports.size(), 1);
    EXPECT_EQ(service->livenessFailures(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Tunnel appears stale (zyn_state=running but node unreachable across 3 probes)")));
    EXPECT_FALSE(service->livenessProbeRunning());
}

TEST_F(LivenessProbeTest, InconclusiveProbesHoldTheCount)
{
    answers = { reply(R"({"ok":false,"failure_stage":"dial"})"), reply(R"({"ok":false,"failure_stage":"dns"})"), reply(R"({"ok":"yes"})"),
        reply(R"({"ok":false,"failure_kind":"target_unreachable","failure_stage":"dial"})") };
    for (int i = 0; i < 4; ++i)
        run();
    EXPECT_EQ(service->livenessFailures(), 1);
    EXPECT_TRUE(recoveries.isEmpty());
    EXPECT_EQ(log.count(QStringLiteral("NOT counting toward reconnect (held at 1/3)")), 3);
}

TEST_F(LivenessProbeTest, TrafficSinceTheCheckpointSkipsTheProbe)
{
    // A probe reads the record before and after; a skipped one only before.
    samples = { traffic(100), traffic(100), traffic(250), traffic(400) };
    run(); // the first checkpoint: nothing to compare with, so it probes
    EXPECT_EQ(probes, 1);
    run();
    run();
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(
        log.count(QStringLiteral("[KilnCore] Liveness probe skipped — tunnel carried traffic since the last checkpoint (held at 0/3)")), 2);
}

TEST_F(LivenessProbeTest, TrafficDuringAFailedProbeDoesNotCount)
{
    samples = { traffic(100), traffic(100), traffic(100), traffic(180) };
    answers = { reply(R"({"ok":true,"returned_ms":3})"), reply(R"({"ok":false,"failure_stage":"tls_handshake"})") };
    run();
    run();
    EXPECT_EQ(service->livenessFailures(), 0);
    EXPECT_TRUE(
        log.contains(QStringLiteral("but the tunnel carried traffic during the probe — NOT counting toward reconnect (held at 0/3)")));
}

TEST_F(LivenessProbeTest, ANewTrafficStreamResetsTheCount)
{
    samples = { traffic(100), traffic(100), traffic(100), traffic(5, "2") };
    answers = { reply(R"({"ok":false,"failure_stage":"dial"})"), reply(R"({"ok":false,"failure_stage":"dial"})") };
    run();
    EXPECT_EQ(service->livenessFailures(), 1);
    run(); // the stream changed during this probe
    EXPECT_EQ(service->livenessFailures(), 0);
}

TEST_F(LivenessProbeTest, AnAnswerAfterARecoveryRefundsTheBudgetAndEndsReconnecting)
{
    // A recovery reconnected: one attempt spent, still reconnecting.
    service->beginRecoveryRun();
    service->endRecoveryRun();
    countFailedProbes(2);
    run();
    EXPECT_EQ(service->recoveryAttempts(), 0);
    EXPECT_FALSE(service->connecting());
    EXPECT_EQ(service->livenessFailures(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Node answered — refunding recovery budget (was 1/3)")));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Liveness probe recovered after 2 consecutive failure(s) (40ms)")));
}

TEST_F(LivenessProbeTest, AResultIsDroppedWhenTheConnectionChangedDuringTheProbe)
{
    countFailedProbes(2);
    pendingProbe = Completer<ProbeResult>();
    Future<void> done = probe->probe();
    EXPECT_TRUE(service->livenessProbeRunning());
    run(); // one probe at a time
    EXPECT_EQ(probes, 1);
    lifecycle.beginTeardown();
    pendingProbe->complete(reply(R"({"ok":false,"failure_stage":"dial"})"));
    QCoreApplication::processEvents();
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(service->livenessFailures(), 2);
    EXPECT_TRUE(recoveries.isEmpty());
    EXPECT_FALSE(service->livenessProbeRunning());
    lifecycle.endTeardown();
}

TEST_F(LivenessProbeTest, AResetDuringAProbeDropsItsAnswerAndLetsTheNextProbeRun)
{
    // A lane swap resets the liveness state while a probe is out.
    pendingProbe = Completer<ProbeResult>();
    Future<void> done = probe->probe();
    service->resetLivenessState();
    EXPECT_FALSE(service->livenessProbeRunning());
    pendingProbe->complete(reply(R"({"ok":true,"returned_ms":40})"));
    QCoreApplication::processEvents();
    ASSERT_TRUE(done.isReady());
    EXPECT_EQ(failbackTicks, 0);
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Liveness probe result dropped — the liveness state was reset during the probe")));
    EXPECT_FALSE(service->livenessProbeRunning());
    pendingProbe.reset();
    run();
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(failbackTicks, 1);
    EXPECT_FALSE(service->livenessProbeRunning());
}

TEST_F(LivenessProbeTest, AThrowingProbeIsInconclusive)
{
    probe = std::make_unique<LivenessProbe>(LivenessProbe::Neighbours { service.get(), &lifecycle,
        [](const ServerNode&) { return Future<ProbeResult>::failed(std::make_exception_ptr(std::runtime_error("worker gone"))); }, {},
        [this](const ProbeResult& r) { recoveries << r; }, {}, {}, {} });
    countFailedProbes(2);
    run();
    EXPECT_EQ(service->livenessFailures(), 2);
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Liveness probe threw (treated inconclusive): ")));
}

TEST_F(LivenessProbeTest, AWakeReasonReachesTheStaleReportOnce)
{
    KilnCoreServicePeer(*service).setExpeditedProbeReason(QStringLiteral("system-wake"));
    countFailedProbes(2);
    answers = { reply(R"({"ok":false,"failure_stage":"proxy_connect"})") };
    run();
    ASSERT_EQ(staleReports.size(), 1);
    EXPECT_EQ(staleReports[0], QStringLiteral("system-wake"));
    EXPECT_FALSE(service->expeditedProbeReason().has_value());
}

TEST_F(LivenessProbeTest, NothingRunsWhileRecoveringOrLocked)
{
    service->beginRecoveryRun();
    run();
    service->endRecoveryRun();
    Future<void> lock = service->acquireConnectionLock();
    run();
    service->releaseConnectionLock();
    EXPECT_EQ(probes, 0);
}

} // namespace
