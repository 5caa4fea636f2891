#pragma once

// The 5 s lane monitor of a split session: reads each lane's telemetry, lets the health
// tracker judge it and swaps a failing lane's outbound in the running core, under the
// connection lock. It owns its timer and generation; a stop makes every tick and swap answer
// of the earlier generation change nothing.
//
// Threads: main thread. Part of the LaneController (lane_controller.h), which outlives it.

#include "app/egress/entry_lane_health.h"
#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QString>

class LaneController;

enum class LaneHealthActionResult { noop, swapped, reconnectScheduled };

class LaneMonitor {
public:
    explicit LaneMonitor(LaneController& lanes);
    LaneMonitor(const LaneMonitor&) = delete;
    LaneMonitor& operator=(const LaneMonitor&) = delete;

    bool running() const { return m_monitorTimer.isActive(); }
    int generation() const { return m_monitorGeneration; }
    // A tick is reading telemetry or swapping.
    bool tickBusy() const { return m_tickBusy; }

    // With restart, the lanes' health and the failback's exclusions start over.
    void startLaneMonitor(bool restart = true);
    void stopMonitor();
    Future<LaneHealthActionResult> handleLaneAction(ServerNode node, LaneHealthAction action, int connectGeneration);
    // Reconnects the session once the connection lock is free, unless it changed meanwhile.
    QCoro::Task<void> scheduleLaneReconnect(ServerNode node, int connectGeneration);

private:
    QCoro::Task<void> laneHealthTick(int generation);
    QCoro::Task<LaneHealthActionResult> handleLaneActionTask(ServerNode node, LaneHealthAction action, int connectGeneration);
    void countTelemetryFailure(const QString& reason);

    LaneController& m_lanes;
    TimerHandle m_monitorTimer;
    int m_monitorGeneration = 0;
    bool m_tickBusy = false;
    int m_telemetryFailures = 0;
};
