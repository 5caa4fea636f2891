#pragma once

// Where the connection's life meets the entry pool: a failed connect and a lost tunnel move
// the node's entry to its next address and are reported to the service, and the core's
// liveness probe serves the pool's failback probing. (The failback tick itself belongs to
// the lanes, app/egress/lanes/lane_failback.cpp.)
//
// Threads: main thread.

#include "app/connection/connect_sequence.h"
#include "app/connection/probe_result.h"
#include "app/nodes/server_node.h"
#include "app/runtime/future.h"

#include <optional>

class EntryPool;
class KilnCoreService;

namespace EntryPoolHooks {

void reportConnectFailure(EntryPool& pool, const EntryFailureReport& report);
void reportLostTunnel(EntryPool& pool, KilnCoreService& core, const ServerNode& node, const std::optional<ServerNode>& dialed,
    const QString& trigger, const std::optional<ProbeResult>& probe);
// The core's liveness probe, as the entry pool's failback probing reads it.
void installProber(EntryPool& pool);

} // namespace EntryPoolHooks
