#pragma once

// The core service's transactional egress: the start-up restoration of the selected node and
// the connect gate that decide egressReady, the gate a queued switch asks
// (enqueueTransactionalEgress), the in-place switch itself, and the tunnel's applied
// acknowledgement and durable selection write. The state it decides (egressReady, its session
// generation and airport, the egress scope) lives on the core service; the protocol and the
// journal live in TransactionalEgressRecovery. In a TUN session the target's addresses join
// the host bypass before the core is armed and leave it again when the switch does not commit.
//
// Threads: main thread.

#include "app/core/node_switch_result.h"
#include "app/core/route_mode.h"
#include "app/egress/transactional/transactional_egress_recovery.h"
#include "app/nodes/server_node.h"
#include "app/runtime/future.h"
#include "app/storage/session_cache_stale.h"
#include "app/storage/settings_types.h"
#include "app/system_net/tun/tun_in_place_switch.h"

#include <qcoro/qcorotask.h>

#include <QList>

#include <functional>
#include <memory>
#include <optional>

class KilnCoreService;

class TransactionalEgress {
public:
    struct Neighbours {
        KilnCoreService* core = nullptr;
        // Created on first use and kept.
        std::function<std::unique_ptr<TransactionalEgressRecovery>()> makeRecovery;
        // Stores the node name as the last used node; true when stored and read back.
        std::function<Future<bool>(const QString& nodeName)> persistNodeName;
        // The node rewritten to its entry pool's member in use.
        std::function<Future<ServerNode>(const ServerNode& node)> resolveNodeEndpoint;
        // An entry pool serves the node (its cache restored first).
        std::function<Future<bool>(const ServerNode& node)> entryPoolServes;
        std::function<bool()> subscriptionsLoaded;
        // A chain exit of the user's own subscriptions would be installed.
        std::function<bool()> chainExitActive;
        // The node's outbound JSON text, dialling the address when one is given.
        std::function<QString(const ServerNode& node, const std::optional<QString>& dialAddress)> outboundFor;
        // The TUN session's host side (bypass and memory guard); none: a TUN session never
        // switches here.
        TunInPlaceSwitch* tun = nullptr;
    };

    explicit TransactionalEgress(Neighbours neighbours);
    static TransactionalEgress& instance();

    TransactionalEgressRecovery& recovery();
    // The process's TUN session, wired by the connection layer that owns it.
    void attachTun(TunInPlaceSwitch* tun) { m_n.tun = tun; }

    // Tunnel.runStartupEgressRecovery's body: true when the selection is restored.
    Future<bool> runStartupEgressRecovery(QList<ServerNode> nodes);
    Future<bool> restoreSelectedNode(QList<ServerNode> nodes);
    // Opens only for a core without the transactional calls and an empty journal.
    Future<bool> connectGate();
    // Runs the start-up recovery on the egress queue and records its outcome.
    Future<bool> runTransactionalStartupRecovery(QList<ServerNode> nodes, AccountScope scope, qint64 generation);
    // The configure step of the core's set-up, on the egress queue.
    Future<void> configure(AccountScope scope);

    // Whether a switch to node may be attempted transactionally; prints why not.
    bool enqueueTransactionalEgress(const ServerNode& node, RouteMode routeMode);
    // None: not applicable, the caller tries the next way.
    Future<std::optional<NodeSwitchResult>> switchNodeTransactional(
        ServerNode target, bool permitted, std::optional<QString> sessionId, QString operationId, TunnelMode tunnelMode);
    // The tunnel confirmed a committed switch: applied, acknowledged, egressReady again.
    Future<void> acknowledgeApplied(EgressSwitchResult result);
    // After an ordinary connect: the node becomes the scope's selected node. Always true.
    Future<bool> publishSelection(ServerNode node);

    // Restorations running; the tunnel counts them among its transactional operations.
    int restorationsInFlight() const { return m_restorationsInFlight; }

private:
    QCoro::Task<bool> runStartupEgressRecoveryTask(QList<ServerNode> nodes);
    QCoro::Task<bool> restoreTask(QList<ServerNode> nodes);
    QCoro::Task<bool> legacyRestore(QList<ServerNode> nodes);
    QCoro::Task<bool> connectGateTask();
    QCoro::Task<bool> startupRecoveryTask(QList<ServerNode> nodes, AccountScope scope, qint64 generation);
    QCoro::Task<std::optional<NodeSwitchResult>> switchTask(
        ServerNode target, bool permitted, std::optional<QString> sessionId, QString operationId, TunnelMode tunnelMode);
    QCoro::Task<bool> involvesEntryPoolMember(ServerNode target, std::optional<ServerNode> extra);
    QCoro::Task<void> acknowledgeTask(EgressSwitchResult result);
    QCoro::Task<bool> publishTask(ServerNode node);
    void markReady();
    TransactionalEgressRecovery::NodeList nodesAction(QList<ServerNode> nodes, qint64 generation) const;
    TransactionalEgressRecovery::PersistNode persistAction(qint64 generation) const;

    Neighbours m_n;
    std::unique_ptr<TransactionalEgressRecovery> m_recovery;
    std::optional<Future<bool>> m_pendingRestore;
    QString m_pendingRestoreScopeId;
    std::optional<Future<bool>> m_runningStartupRecovery;
    int m_restorationsInFlight = 0;
};
