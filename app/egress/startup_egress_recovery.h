#pragma once

// The transactional egress's recovery at start-up (Tunnel.runStartupEgressRecovery): when a
// recovery is owed and the tunnel is not connected, it reconnects through the recovery path; it
// answers false while the recovery stays unresolved, and connection actions stay refused
// meanwhile. The node list is asked for only when a recovery is owed, so that nothing waits for
// it otherwise. The transactional egress implements it (forProcess).
//
// Main thread.

#include "app/nodes/server_node.h"
#include "app/runtime/future.h"

#include <QList>

#include <functional>

class StartupEgressRecovery {
public:
    using NodeList = std::function<Future<QList<ServerNode>>()>;

    virtual ~StartupEgressRecovery() = default;
    // The process's transactional egress restoration: owed until the selection is restored.
    static StartupEgressRecovery& forProcess();
    virtual Future<bool> runStartupEgressRecovery(NodeList nodes) = 0;

    // The recovery a session kept at start-up runs before the shell is shown. It never fails:
    // a false answer or a failure only logs, and connection actions stay refused by the
    // tunnel until the recovery resolves.
    Future<void> recoverAtStartup(NodeList nodes);
};
