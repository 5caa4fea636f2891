#pragma once

// The client side of the two-phase egress switch. It owns the order in which the client talks
// to the core's transactional calls and writes the intent journal, so that the journal on disk
// always says at least as much as the core knows: an intent is written before the core is
// armed, advanced after each answer and removed only after the core acknowledged it. At
// start-up it compares the core's recovery state with the journal and discards a prepared
// switch, replays a committed one, or refuses to go on (blocked).
//
// Every operation that touches the core or the journal runs as one step of the egress queue,
// strictly one after another; a failing step fails only its own caller.
//
// Threads: main thread; the core calls and journal operations run in their own workers.

#include "app/core/account_scope.h"
#include "app/core/egress_reply_readers.h"
#include "app/core/transactional_egress_core.h"
#include "app/egress/journal/egress_intent.h"
#include "app/egress/journal/egress_intent_ledger.h"
#include "app/egress/journal/selected_node_store.h"
#include "app/nodes/server_node.h"
#include "app/runtime/app_error.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

enum class TransactionalEgressStartupRecovery { ready, blocked, discardedPrepared, replayedCommitted };

// "TransactionalEgressStartupRecovery.ready" and its kin, for logs.
QString startupRecoveryName(TransactionalEgressStartupRecovery outcome);

// A precondition of the egress protocol that does not hold.
class TransactionalEgressStateError : public AppError {
public:
    explicit TransactionalEgressStateError(const QString& message)
        : AppError(QStringLiteral("transactional_egress_state"), message)
    {
    }
};

// The one error publishSwitch lets out. intentJournaled: the operation's pending intent had
// reached the journal when it failed, so the journal may hold debt.
class EgressHostReplayError : public AppError {
public:
    EgressHostReplayError(bool intentJournaled, std::exception_ptr cause);
    bool intentJournaled() const noexcept { return m_intentJournaled; }
    const std::exception_ptr& cause() const noexcept { return m_cause; }

private:
    bool m_intentJournaled;
    std::exception_ptr m_cause;
};

class TransactionalEgressRecovery {
public:
    // The node's outbound JSON text, rewritten to dial the address when one is given.
    using OutboundFor = std::function<QString(const ServerNode& node, const std::optional<QString>& dialAddress)>;
    // The current node list; may throw (a stale session).
    using NodeList = std::function<QList<ServerNode>()>;
    // Stores the node as the last used one; true when it was stored.
    using PersistNode = std::function<Future<bool>(const ServerNode& node)>;

    TransactionalEgressRecovery(TransactionalEgressCore core, EgressIntentLedger ledger, SelectedNodeStore selectedNodes);

    // Runs step after every step queued before it.
    template <typename T> Future<T> runOnEgressQueue(std::function<Future<T>()> step);

    Future<EgressConfigureResult> serialized(AccountScope scope);
    Future<EgressSwitchResult> serializedSwitch(std::optional<QString> sessionId, std::optional<QString> dialAddress, ServerNode node,
        QString operationId, QString outboundJson, AccountScope scope);
    // The applied acknowledgement of a committed switch the tunnel confirmed.
    Future<void> serializedAck(EgressSwitchResult result);
    // Remembers node as the selected node of the scope (after an ordinary connect).
    Future<void> serializedPublish(ServerNode node, AccountScope scope);
    // The selected-node replay on the queue (a core without the transactional calls).
    Future<void> enqueue(NodeList nodes, PersistNode persistNode, AccountScope scope);
    // Never fails: every mismatch or error is blocked.
    Future<TransactionalEgressStartupRecovery> recoverAtStartup(
        OutboundFor outboundFor, NodeList nodes, PersistNode persistNode, AccountScope scope);

    // The steps themselves, unqueued.
    Future<EgressConfigureResult> configureRequest(AccountScope scope);
    Future<EgressSwitchResult> publishSwitch(std::optional<QString> sessionId, std::optional<QString> dialAddress, ServerNode node,
        QString operationId, QString outboundJson, AccountScope scope);
    Future<void> acknowledge(EgressIntent intent, QString disposition);
    Future<void> requireClean();
    Future<void> clearJournal();
    Future<void> replaySelectedNode(NodeList nodes, PersistNode persistNode, AccountScope scope);

    static SelectedNodeRecord selectedNodeRecordFor(const ServerNode& node, const AccountScope& scope);

    const EgressIntentLedger& ledger() const { return m_ledger; }
    const SelectedNodeStore& selectedNodes() const { return m_selectedNodes; }

private:
    QCoro::Task<EgressConfigureResult> configureTask(AccountScope scope);
    QCoro::Task<EgressSwitchResult> publishTask(std::optional<QString> sessionId, std::optional<QString> dialAddress, ServerNode node,
        QString operationId, QString outboundJson, AccountScope scope);
    QCoro::Task<EgressSwitchResult> publishSteps(std::optional<QString> sessionId, std::optional<QString> dialAddress, ServerNode node,
        QString operationId, QString outboundJson, AccountScope scope, bool* journaled);
    QCoro::Task<void> ackTask(EgressSwitchResult result);
    QCoro::Task<void> acknowledgeTask(EgressIntent intent, QString disposition);
    QCoro::Task<void> requireCleanTask();
    QCoro::Task<void> clearJournalTask();
    QCoro::Task<void> replayTask(NodeList nodes, PersistNode persistNode, AccountScope scope);
    QCoro::Task<TransactionalEgressStartupRecovery> recoverTask(
        OutboundFor outboundFor, NodeList nodes, PersistNode persistNode, AccountScope scope);
    QCoro::Task<TransactionalEgressStartupRecovery> recoverSteps(
        OutboundFor outboundFor, NodeList nodes, PersistNode persistNode, AccountScope scope);

    TransactionalEgressCore m_core;
    EgressIntentLedger m_ledger;
    SelectedNodeStore m_selectedNodes;
    Future<void> m_queueTail = Future<void>::ready();
};

template <typename T> Future<T> TransactionalEgressRecovery::runOnEgressQueue(std::function<Future<T>()> step)
{
    Completer<T> caller;
    Completer<void> tail;
    const Future<void> previous = m_queueTail;
    m_queueTail = tail.future();
    previous.onReady([caller, tail, step = std::move(step)]() mutable {
        Future<T> running;
        try {
            running = step();
        } catch (...) {
            running = Future<T>::failed(std::current_exception());
        }
        running.onReady([caller, tail, running]() mutable {
            forwardOutcome(running, caller);
            tail.complete();
        });
    });
    return caller.future();
}
