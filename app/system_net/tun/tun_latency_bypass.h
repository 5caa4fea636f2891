#pragma once

// While a TUN session runs, the addresses a latency batch contacts are let past the tunnel for
// the duration of one step of the batch: they join the session's latency extras, a reconcile
// hands the grown bypass to the core, and they leave again however the step ends. Two batches
// that overlap add and remove their own extras; an address both added goes with the first
// to end.
//
// Threads: main thread.

#include "app/runtime/future.h"
#include "app/system_net/tun/tun_bypass_upkeep.h"

#include <functional>

class TunLatencyBypass {
public:
    TunLatencyBypass(TunSessionState& state, TunSessionHost& host, TunBypassUpkeep& upkeep);

    // KilnCoreService.extendBypassForLatencyBatch: runs step with the addresses let past a
    // running session (TUN mode, the adapter up, a bypass in force); otherwise just runs it.
    // The step's failure passes on after the extras are gone.
    Future<void> extendBypassForLatencyBatch(const QStringList& addresses, std::function<Future<void>()> step);

private:
    QCoro::Task<void> extendTask(QStringList addresses, std::function<Future<void>()> step);

    TunSessionState& m_state;
    TunSessionHost& m_host;
    TunBypassUpkeep& m_upkeep;
};
