#include "app/connection/entry_pool_hooks.h"

#include "app/connection/failure_classification.h"
#include "app/connection/liveness_probe.h"
#include "app/core/kiln_core_service.h"
#include "app/egress/entry_pool.h"
#include "app/log/secure_logger.h"
#include "app/nodes/latency/latency_test.h"
#include "app/runtime/exception_type_name.h"
#include "app/storage/settings_types.h"

#include <qcoro/qcorotask.h>

namespace {

EntryProbeOutcome outcomeOf(const ProbeResult& r)
{
    return EntryProbeOutcome { r.ok, r.inconclusive, r.failureKind, r.returnedMs, r.failureStage };
}

QCoro::Task<void> failbackTickTask(EntryPool& pool, KilnCoreService& core, ConnectSequence& connect, ServerNode node)
{
    EntryFailbackResult result;
    try {
        Future<EntryFailbackResult> probing = pool.probeFailback(node);
        result = co_await probing;
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] entry pool probe failed: ") + exceptionTypeName(std::current_exception()));
        co_return;
    }
    const EntryCandidate* member = std::get_if<EntryCandidate>(&result);
    if (!member)
        co_return; // nothing back, or a lane failback (the lanes move in place)
    if (core.connectionLockHeld() || core.recoveryInProgress() || !core.connected()) {
        appLog(QStringLiteral("[KilnCore] entry pool failback deferred (connection busy); the next connect will dial ") + member->addr);
        co_return;
    }
    appLog(QStringLiteral("[KilnCore] entry pool failed back to ") + member->addr + QStringLiteral(" — reconnecting"));
    try {
        Future<NodeSwitchResult> reconnecting
            = connect.connectGuarded(node, false, core.connectionSessionId(), core.requestedRouteMode(), std::nullopt, true);
        co_await reconnecting;
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] entry pool failback reconnect failed: ") + exceptionTypeName(std::current_exception()));
    }
}

} // namespace

namespace EntryPoolHooks {

void reportConnectFailure(EntryPool& pool, const EntryFailureReport& report)
{
    EntryFailureFacts facts;
    facts.attemptId = report.attemptId;
    facts.elapsedMs = report.elapsedMs;
    facts.errorText = report.errorText;
    const FailureClassification cls = classifyVpnStartError(report.errorText);
    facts.startClassification = EntryFailureClass { cls.stage, cls.reason, cls.scope };
    pool.reportEntryFailure(report.requestedNode, report.coreVersion, report.connectingNode, report.reason, report.tunnelMode, facts);
}

void reportLostTunnel(EntryPool& pool, KilnCoreService& core, const ServerNode& node, const std::optional<ServerNode>& dialed,
    const QString& trigger, const std::optional<ProbeResult>& probe)
{
    EntryFailureFacts facts;
    if (probe)
        facts.probe = outcomeOf(*probe);
    pool.reportEntryFailure(node, core.coreVersion(), dialed, trigger, storedTunnelModeText(core.tunnelMode()), facts);
}

Future<void> failbackTick(EntryPool& pool, KilnCoreService& core, ConnectSequence& connect, const ServerNode& node)
{
    return toFuture(failbackTickTask(pool, core, connect, node));
}

void installProber(EntryPool& pool)
{
    LatencyTest::instance().setEntryPoolProbeNode(
        [](const ServerNode& node) { return EntryPool::instance().resolveLatencyEndpoint(node); });
    pool.setNodeProber([](const ServerNode& node) {
        Future<ProbeResult> probing = LivenessProbe::probeNodeLiveness(node, LatencyTest::instance());
        Completer<EntryProbeOutcome> done;
        probing.onReady([probing, done]() mutable {
            if (probing.hasError())
                done.fail(probing.error());
            else
                done.complete(outcomeOf(probing.result()));
        });
        return done.future();
    });
}

} // namespace EntryPoolHooks
