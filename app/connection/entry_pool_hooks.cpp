#include "app/connection/entry_pool_hooks.h"

#include "app/connection/failure_classification.h"
#include "app/connection/liveness_probe.h"
#include "app/core/kiln_core_service.h"
#include "app/egress/entry_pool.h"
#include "app/nodes/latency/latency_test.h"
#include "app/storage/settings_types.h"

namespace {

EntryProbeOutcome outcomeOf(const ProbeResult& r)
{
    return EntryProbeOutcome { r.ok, r.inconclusive, r.failureKind, r.returnedMs, r.failureStage };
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
