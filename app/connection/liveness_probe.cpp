#include "app/connection/liveness_probe.h"

#include "app/connection/connection_lifecycle.h"
#include "app/core/kiln_core_service.h"
#include "app/log/secure_logger.h"
#include "app/nodes/latency/latency_test.h"
#include "app/runtime/app_error.h"

namespace {

constexpr int kFailureLimit = 3;

QString held(int count)
{
    return QStringLiteral("(held at %1/%2)").arg(count).arg(kFailureLimit);
}

bool sameNode(const std::optional<ServerNode>& a, const std::optional<ServerNode>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || a->stableKey() == b->stableKey();
}

} // namespace

LivenessProbe::LivenessProbe(Neighbours neighbours)
    : m_n(std::move(neighbours))
{
}

std::optional<LaneTrafficStats>& LivenessProbe::lastSample()
{
    if (m_sampleGeneration != m_n.core->livenessGeneration()) {
        m_sampleGeneration = m_n.core->livenessGeneration();
        m_lastSample.reset();
    }
    return m_lastSample;
}

Future<void> LivenessProbe::probe()
{
    return toFuture(probeTask());
}

Future<ProbeResult> LivenessProbe::probeNodeLiveness(const ServerNode& node, LatencyTest& latency)
{
    Completer<ProbeResult> done;
    Future<std::optional<Json>> reply;
    try {
        reply = latency.probeLiveness(node, 16000);
    } catch (...) {
        reply = Future<std::optional<Json>>::failed(std::current_exception());
    }
    reply.onReady([reply, done]() mutable {
        if (reply.hasError())
            done.fail(reply.error());
        else
            done.complete(ProbeResult::parse(reply.result()));
    });
    return done.future();
}

QCoro::Task<void> LivenessProbe::probeTask()
{
    KilnCoreService& core = *m_n.core;
    if (core.livenessProbeRunning() || core.connectionLockHeld() || core.recoveryInProgress() || !core.currentNode() || !core.connected()
        || !core.ffiLoaded())
        co_return;
    const ServerNode target = core.dialNode().value_or(*core.currentNode());
    const int livenessGeneration = core.startLivenessProbe();
    try {
        co_await runProbe(target, livenessGeneration, m_n.lifecycle->generation(), m_n.lifecycle->userConnectEpoch());
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] Liveness probe failed: ") + describeException(std::current_exception()));
    }
    core.finishLivenessProbe(livenessGeneration);
}

QCoro::Task<void> LivenessProbe::runProbe(ServerNode target, int livenessGeneration, int lifecycleGeneration, int epoch)
{
    KilnCoreService& core = *m_n.core;
    const std::optional<ServerNode> currentBefore = core.currentNode();
    const std::optional<ServerNode> dialBefore = core.dialNode();
    const std::optional<QString> wakeReason = core.takeExpeditedProbeReason();

    const std::optional<LaneTrafficStats> before = m_n.trafficSample ? m_n.trafficSample() : std::nullopt;
    if (before && lastSample() && !before->sameStream(*lastSample()))
        core.clearLivenessFailures();
    const bool advancedSinceCheckpoint = LaneTrafficStats::advanced(lastSample(), before);
    lastSample() = before;
    if (advancedSinceCheckpoint) {
        if (m_n.noteEngaged && currentBefore)
            m_n.noteEngaged(*currentBefore, target);
        appLog(QStringLiteral("[KilnCore] Liveness probe skipped — tunnel carried traffic since the last checkpoint ")
            + held(core.livenessFailures()));
        co_return;
    }

    ProbeResult result;
    try {
        Future<ProbeResult> probing = m_n.probeNode(target);
        result = co_await probing;
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] Liveness probe threw (treated inconclusive): ") + describeException(std::current_exception()));
        result = ProbeResult::inconclusiveResult();
    }

    if (core.livenessGeneration() != livenessGeneration) {
        appLog(QStringLiteral("[KilnCore] Liveness probe result dropped — the liveness state was reset during the probe"));
        co_return;
    }
    if (!sameNode(core.currentNode(), currentBefore) || !sameNode(core.dialNode(), dialBefore)
        || !m_n.lifecycle->isCurrent(lifecycleGeneration) || m_n.lifecycle->userConnectEpoch() != epoch || !core.connected()
        || core.connectionLockHeld() || core.recoveryInProgress())
        co_return;

    const std::optional<LaneTrafficStats> after = m_n.trafficSample ? m_n.trafficSample() : std::nullopt;
    const bool sameStream = (!after && !before) || (after && before && after->sameStream(*before));
    if (!sameStream) {
        lastSample() = after;
        core.clearLivenessFailures();
        co_return;
    }

    if (result.ok) {
        if (core.livenessFailures() > 0)
            appLog(QStringLiteral("[KilnCore] Liveness probe recovered after %1 consecutive failure(s) (%2ms)")
                       .arg(core.livenessFailures())
                       .arg(result.returnedMs ? QString::number(*result.returnedMs) : QStringLiteral("null")));
        core.clearLivenessFailures();
        if (core.recoveryAttempts() > 0) {
            appLog(QStringLiteral("[KilnCore] Node answered — refunding recovery budget (was %1/%2)")
                       .arg(core.recoveryAttempts())
                       .arg(kFailureLimit));
            core.refundRecoveryAttempts();
        }
        core.setConnecting(false);
        if (m_n.failbackTick && core.currentNode())
            m_n.failbackTick(*core.currentNode());
        co_return;
    }

    if (!result.isInconclusive()) {
        if (LaneTrafficStats::advanced(lastSample(), after)) {
            lastSample() = after;
            if (m_n.noteEngaged && currentBefore)
                m_n.noteEngaged(*currentBefore, target);
            appLog(QStringLiteral("[KilnCore] Liveness probe FAILED node_unreachable but the tunnel carried traffic during the probe — NOT "
                                  "counting toward reconnect ")
                + held(core.livenessFailures()));
            co_return;
        }
        const int failures = core.countLivenessFailure();
        appLog(QStringLiteral("[KilnCore] Liveness probe FAILED node_unreachable (%1/%2) node=%3:%4")
                   .arg(failures)
                   .arg(kFailureLimit)
                   .arg(target.server())
                   .arg(target.port()));
        if (failures >= kFailureLimit) {
            appLog(QStringLiteral("[KilnCore] Tunnel appears stale (zyn_state=running but node unreachable across 3 probes) — triggering "
                                  "backoff reconnect"));
            core.clearLivenessFailures();
            if (m_n.reportStaleTunnel)
                m_n.reportStaleTunnel(wakeReason, result);
            if (m_n.startRecovery)
                m_n.startRecovery(result);
        }
        co_return;
    }

    appLog(QStringLiteral("[KilnCore] Liveness probe inconclusive (failure_kind=%1, node reachable) — NOT counting toward reconnect ")
               .arg(result.failureKind.value_or(QStringLiteral("n/a")))
        + held(core.livenessFailures()));
}
