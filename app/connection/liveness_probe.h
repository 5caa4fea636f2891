#pragma once

// Finds a stale tunnel: the core still reports running but the node no longer answers. Run
// by the health poll; when the tunnel carried no traffic since the last checkpoint it probes
// the node through the core, and three node-unreachable results in a row start crash
// recovery. A successful probe also confirms a recovery: it ends the reconnecting state and
// refunds the recovery budget. A result is dropped when the connection changed meanwhile.
//
// Threads: main thread; the probe itself runs in a worker.

#include "app/connection/lane_traffic_stats.h"
#include "app/connection/probe_result.h"
#include "app/nodes/server_node.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ConnectionLifecycle;
class KilnCoreService;
class LatencyTest;

class LivenessProbe {
public:
    struct Neighbours {
        KilnCoreService* core = nullptr;
        ConnectionLifecycle* lifecycle = nullptr;
        // One probe of the node through the core (16 s, purpose "liveness").
        std::function<Future<ProbeResult>(const ServerNode& target)> probeNode;
        // The primary outbound's traffic record of the running session, or none.
        std::function<std::optional<LaneTrafficStats>()> trafficSample;
        // Crash recovery with the trigger "liveness_probe_failed" and this result.
        std::function<void(const ProbeResult& result)> startRecovery;
        // The stale-tunnel recovery report (wake reason or none, the result).
        std::function<void(const std::optional<QString>& wakeReason, const ProbeResult& result)> reportStaleTunnel;
        // The entry pool: the node's address carries traffic (node, the node dialled).
        std::function<void(const ServerNode& node, const ServerNode& dialed)> noteEngaged;
        // After a successful probe: whether a preferred entry is back (the connected node).
        std::function<void(const ServerNode& node)> failbackTick;
    };

    explicit LivenessProbe(Neighbours neighbours);

    // Never fails: every error ends as an inconclusive probe or a dropped result.
    Future<void> probe();

    // LatencyTest.probeLiveness with 16 s, read through ProbeResult.parse; none when the core
    // cannot be loaded for probes.
    static Future<ProbeResult> probeNodeLiveness(const ServerNode& node, LatencyTest& latency);

private:
    QCoro::Task<void> probeTask();
    QCoro::Task<void> runProbe(ServerNode target, int livenessGeneration, int lifecycleGeneration, int epoch);

    // The last traffic checkpoint, valid for the liveness generation it was taken in.
    std::optional<LaneTrafficStats>& lastSample();

    Neighbours m_n;
    std::optional<LaneTrafficStats> m_lastSample;
    int m_sampleGeneration = -1;
};
