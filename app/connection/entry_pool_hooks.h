#pragma once

// Where the connection's life meets the entry pool: a failed connect and a lost tunnel move
// the node's entry to its next address and are reported to the service, long use is
// confirmed, and after each good liveness probe a preferred entry that is back is taken
// again by reconnecting.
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
// Asks for a failback; a plain pool's member is taken by a reconnect when the connection is
// idle, else the next connect dials it. Never fails.
Future<void> failbackTick(EntryPool& pool, KilnCoreService& core, ConnectSequence& connect, const ServerNode& node);
// The core's liveness probe, as the entry pool's failback probing reads it.
void installProber(EntryPool& pool);

} // namespace EntryPoolHooks
