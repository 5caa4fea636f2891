/*
 * Switches the core to another node in two phases and keeps a host journal beside it, so that an
 * interrupted switch can be settled at the next start. An intent moves through pending, armed,
 * committed and applied, each phase written before the step that relies on it, and is removed once
 * the core has accepted the acknowledgement. Start-up recovery compares the core's own state with
 * that intent and either discards the operation or carries it forward to applied. The serialized
 * entries and enqueue run on the egress queue; recoverAtStartup does not queue itself, so its
 * caller has to keep it apart from them.
 */
#include "app/egress/transactional/transactional_egress_recovery.h"

#include "app/core/egress_arm_result.h"
#include "app/core/egress_management_response.h"
#include "app/egress/egress_node_identity.h"
#include "app/log/secure_logger.h"
#include "app/runtime/exception_type_name.h"
#include "app/runtime/spawn.h"

namespace {

// Only the scope id varies between calls. The same protocol scope text is sent again when arming
// and acknowledging, so the three places have to change together.
Json scopeRequest(const AccountScope& scope)
{
    Json request = Json::object();
    request["schema_version"] = 1;
    request["contract"] = "host_replay@1";
    request["scope_id"] = scope.scopeId.toStdString();
    request["protocol_scope"] = "xray_outbound@1";
    request["preflight_profile"] = "operator_default@1";
    return request;
}

// Works on its own copy, so one pending intent can serve as the base for both the armed and the
// committed entry. The generation is overwritten even when none is given.
EgressIntent withPhase(EgressIntent intent, TransactionalEgressHostPhase phase, std::optional<qint64> generation)
{
    intent.phase = phase;
    intent.generationId = generation;
    return intent;
}

// Returns every match instead of the first, so that callers can tell a node that is gone (0) from
// an ambiguous one (2 or more). The identity depends on the device id, which has to be the one
// used when the identity was recorded.
QList<ServerNode> nodesWithStableId(const QList<ServerNode>& nodes, const QString& stableNodeId, const QString& deviceId)
{
    QList<ServerNode> kept;
    for (const ServerNode& node : nodes)
        if (egressStableNodeId(node, deviceId) == stableNodeId)
            kept.append(node);
    return kept;
}

} // namespace

// There is no default case; the empty string after the switch is reached only by a value outside
// the four enumerators.
QString startupRecoveryName(TransactionalEgressStartupRecovery outcome)
{
    switch (outcome) {
    case TransactionalEgressStartupRecovery::ready:
        return QStringLiteral("TransactionalEgressStartupRecovery.ready");
    case TransactionalEgressStartupRecovery::blocked:
        return QStringLiteral("TransactionalEgressStartupRecovery.blocked");
    case TransactionalEgressStartupRecovery::discardedPrepared:
        return QStringLiteral("TransactionalEgressStartupRecovery.discardedPrepared");
    case TransactionalEgressStartupRecovery::replayedCommitted:
        return QStringLiteral("TransactionalEgressStartupRecovery.replayedCommitted");
    }
    return {};
}

// The base class is initialised before the members, so the cause is described before it is moved
// into m_cause. The flag tells the catcher whether the pending intent had been written when the
// switch failed.
EgressHostReplayError::EgressHostReplayError(bool intentJournaled, std::exception_ptr cause)
    : AppError(QStringLiteral("transactional_egress_host_replay_failed"),
        QStringLiteral("transactional_egress_host_replay_failed: ") + describeException(cause))
    , m_intentJournaled(intentJournaled)
    , m_cause(std::move(cause))
{
}

TransactionalEgressRecovery::TransactionalEgressRecovery(
    TransactionalEgressCore core, EgressIntentLedger ledger, SelectedNodeStore selectedNodes)
    : m_core(std::move(core))
    , m_ledger(std::move(ledger))
    , m_selectedNodes(std::move(selectedNodes))
{
}

// Stores the node's identity and scope, not the node itself, so a replay has to find the node
// again in the current list. acknowledgeTask writes the same four fields from an intent.
SelectedNodeRecord TransactionalEgressRecovery::selectedNodeRecordFor(const ServerNode& node, const AccountScope& scope)
{
    return { egressStableNodeId(node, scope.deviceId), scope.accountScope, scope.airportScope, scope.scopeId };
}

// --- Queued entries ----------------------------------------------------------------------

Future<EgressConfigureResult> TransactionalEgressRecovery::serialized(AccountScope scope)
{
    // The scope is captured by value because the queued work may start after the caller has
    // returned. The object itself is captured as a plain pointer and has to outlive the queue
    // entry.
    return runOnEgressQueue<EgressConfigureResult>([this, scope] { return configureRequest(scope); });
}

Future<EgressSwitchResult> TransactionalEgressRecovery::serializedSwitch(std::optional<QString> sessionId,
    std::optional<QString> dialAddress, ServerNode node, QString operationId, QString outboundJson, AccountScope scope)
{
    return runOnEgressQueue<EgressSwitchResult>(
        [=, this] { return publishSwitch(sessionId, dialAddress, node, operationId, outboundJson, scope); });
}

// The acknowledgement is a queue entry of its own, apart from the switch. Until it runs, the
// intent stays in the journal as committed.
Future<void> TransactionalEgressRecovery::serializedAck(EgressSwitchResult result)
{
    return runOnEgressQueue<void>([this, result] { return toFuture(ackTask(result)); });
}

// Writes the selected node directly, with no journal entry and no core call, as there is no
// transactional operation to settle here.
Future<void> TransactionalEgressRecovery::serializedPublish(ServerNode node, AccountScope scope)
{
    return runOnEgressQueue<void>([this, node, scope] { return m_selectedNodes.write(selectedNodeRecordFor(node, scope)); });
}

Future<void> TransactionalEgressRecovery::enqueue(NodeList nodes, PersistNode persistNode, AccountScope scope)
{
    return runOnEgressQueue<void>([=, this] { return replaySelectedNode(nodes, persistNode, scope); });
}

Future<TransactionalEgressStartupRecovery> TransactionalEgressRecovery::recoverAtStartup(
    OutboundFor outboundFor, NodeList nodes, PersistNode persistNode, AccountScope scope)
{
    return toFuture(recoverTask(std::move(outboundFor), std::move(nodes), std::move(persistNode), std::move(scope)));
}

// --- Configure -----------------------------------------------------------------------------

Future<EgressConfigureResult> TransactionalEgressRecovery::configureRequest(AccountScope scope)
{
    return toFuture(configureTask(std::move(scope)));
}

// The coroutine owns its scope, so the request can be built from it whenever the body runs.
QCoro::Task<EgressConfigureResult> TransactionalEgressRecovery::configureTask(AccountScope scope)
{
    Future<std::optional<Json>> call = m_core.configure(compactJsonText(scopeRequest(scope)));
    const std::optional<Json> reply = co_await call;
    co_return EgressReplies::parseConfigure(reply);
}

// --- Two-phase switch ------------------------------------------------------------------------

Future<EgressSwitchResult> TransactionalEgressRecovery::publishSwitch(std::optional<QString> sessionId, std::optional<QString> dialAddress,
    ServerNode node, QString operationId, QString outboundJson, AccountScope scope)
{
    return toFuture(publishTask(
        std::move(sessionId), std::move(dialAddress), std::move(node), std::move(operationId), std::move(outboundJson), std::move(scope)));
}

// Runs the steps and turns whatever they throw into one error type that carries the journal flag.
// A failed identity call gives false, a failed arm call gives true, because the pending intent is
// written between the two.
QCoro::Task<EgressSwitchResult> TransactionalEgressRecovery::publishTask(std::optional<QString> sessionId,
    std::optional<QString> dialAddress, ServerNode node, QString operationId, QString outboundJson, AccountScope scope)
{
    // publishSteps sets this through a pointer. It lives in this coroutine's frame, which stays
    // alive while the steps are awaited.
    bool journaled = false;
    std::exception_ptr failure;
    try {
        QCoro::Task<EgressSwitchResult> steps = publishSteps(std::move(sessionId), std::move(dialAddress), std::move(node),
            std::move(operationId), std::move(outboundJson), std::move(scope), &journaled);
        const EgressSwitchResult result = co_await std::move(steps);
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    throw EgressHostReplayError(journaled, failure);
}

QCoro::Task<EgressSwitchResult> TransactionalEgressRecovery::publishSteps(std::optional<QString> sessionId,
    std::optional<QString> dialAddress, ServerNode node, QString operationId, QString outboundJson, AccountScope scope, bool* journaled)
{
    // The fingerprint is obtained first because the pending intent has to carry it: start-up
    // recovery compares it with the one the core reports.
    Future<std::optional<Json>> identityCall = m_core.identity(outboundJson);
    const std::optional<Json> identityReply = co_await identityCall;
    const QString fingerprint = EgressReplies::parseIdentity(identityReply).configFingerprint;

    // No generation is set here; the core hands one out only in its reply to arming.
    EgressIntent intent;
    intent.phase = TransactionalEgressHostPhase::pending;
    intent.operationId = operationId;
    intent.stableNodeId = egressStableNodeId(node, scope.deviceId);
    intent.accountScope = scope.accountScope;
    intent.airportScope = scope.airportScope;
    intent.scopeId = scope.scopeId;
    intent.configFingerprint = fingerprint;
    intent.protocolScope = egressProtocolScope();
    intent.dialAddress = dialAddress;
    // The intent must be in the journal before the core is armed. If the process stopped after
    // arming without it, start-up recovery would find no intent for the core's operation and end
    // as blocked.
    Future<void> written = m_ledger.writeNew(intent);
    co_await written;
    *journaled = true;

    Json armRequest = Json::object();
    armRequest["schema_version"] = 1;
    armRequest["operation_id"] = operationId.toStdString();
    armRequest["scope_id"] = scope.scopeId.toStdString();
    armRequest["protocol_scope"] = "xray_outbound@1";
    armRequest["config_fingerprint"] = fingerprint.toStdString();
    Future<std::optional<Json>> armCall = m_core.arm(compactJsonText(armRequest));
    const std::optional<Json> armReply = co_await armCall;
    // The generation from this reply goes into each later journal entry of the switch and is
    // compared with the one in the switch reply.
    const EgressArmResult armed = EgressArmResult::parse(armReply, fingerprint, operationId);
    const qint64 generation = armed.generationId;

    const EgressIntent armedIntent = withPhase(intent, TransactionalEgressHostPhase::armed, generation);
    Future<void> armedWrite = m_ledger.replace(armedIntent, operationId);
    co_await armedWrite;

    // The core may answer that this operation is already committed. The switch call is then
    // skipped: a reply with generation 7 is journaled as committed with 7 and returned as
    // committed with 7, and the caller acknowledges it like a fresh switch.
    if (armed.status == QLatin1String("already_committed")) {
        Future<void> committedWrite = m_ledger.replace(withPhase(intent, TransactionalEgressHostPhase::committed, generation), operationId);
        co_await committedWrite;
        co_return EgressSwitchResult { EgressSwitchStatus::committed, operationId, generation };
    }

    Json switchRequest = Json::object();
    switchRequest["operation_id"] = operationId.toStdString();
    // The outbound is embedded as JSON, not as a quoted string. Text that doesn't parse throws
    // here, after arming, so the armed intent stays in the journal and the error reports it as
    // journaled.
    switchRequest["outbound"] = parseJsonOrThrow(outboundJson.toStdString());
    // The session id is left out of the request when it is absent, empty or not supported by the
    // core.
    if (sessionId && !sessionId->isEmpty() && m_core.connectionSessionSupported())
        switchRequest["connection_session_id"] = sessionId->toStdString();
    Future<std::optional<Json>> switchCall = m_core.switchEgress(compactJsonText(switchRequest));
    const std::optional<Json> switchReply = co_await switchCall;
    const EgressSwitchResult result = EgressReplies::parseSwitch(switchReply, operationId);
    // Checked before the journal is touched again. Armed with 7 and answered with 8, the switch
    // throws and the intent stays armed with 7 for start-up recovery.
    if (result.generationId != generation)
        throw EgressFormatError(QStringLiteral("egress switch generation mismatch"));

    switch (result.status) {
    case EgressSwitchStatus::committed:
    // Both outcomes are committed as far as the journal is concerned; the returned result keeps
    // the original status, so the caller can still tell them apart. The intent stays until ackTask
    // settles it.
    case EgressSwitchStatus::committedButNotPersisted: {
        Future<void> committedWrite
            = m_ledger.replace(withPhase(intent, TransactionalEgressHostPhase::committed, result.generationId), operationId);
        co_await committedWrite;
        break;
    }
    case EgressSwitchStatus::failed:
    case EgressSwitchStatus::superseded: {
        // The armed copy is passed because the plain intent still has no generation, and
        // acknowledgeTask throws without one.
        QCoro::Task<void> discarding = acknowledgeTask(armedIntent, QStringLiteral("discarded"));
        co_await std::move(discarding);
        break;
    }
    case EgressSwitchStatus::dataPlaneUnavailable:
        // The armed intent stays for the start-up recovery.
        break;
    }
    co_return result;
}

// --- Acknowledgements ------------------------------------------------------------------------

QCoro::Task<void> TransactionalEgressRecovery::ackTask(EgressSwitchResult result)
{
    // The result carries only the operation id and the generation; the scope, fingerprint and node
    // identity needed for the acknowledgement come from the journal.
    Future<std::optional<EgressIntent>> finding = m_ledger.findByOperationId(result.operationId);
    const std::optional<EgressIntent> intent = co_await finding;
    // Only a committed intent of the same generation may become applied. A repeated
    // acknowledgement throws too, because by then the intent is either applied or removed.
    if (!intent || intent->phase != TransactionalEgressHostPhase::committed || intent->generationId != result.generationId)
        throw TransactionalEgressStateError(QStringLiteral("committed host intent is missing or mismatched"));
    const EgressIntent applied = withPhase(*intent, TransactionalEgressHostPhase::applied, intent->generationId);
    // Applied is journaled before the core is told. If the process stops in between, start-up
    // recovery finds the applied phase and only has to repeat the acknowledgement.
    Future<void> writing = m_ledger.replace(applied, applied.operationId);
    co_await writing;
    QCoro::Task<void> acknowledging = acknowledgeTask(applied, QStringLiteral("applied"));
    co_await std::move(acknowledging);
}

Future<void> TransactionalEgressRecovery::acknowledge(EgressIntent intent, QString disposition)
{
    return toFuture(acknowledgeTask(std::move(intent), std::move(disposition)));
}

// Settles an intent for both dispositions. The order is selected node, core, journal: a failure at
// one step leaves the intent in place, so start-up recovery still has something to match.
QCoro::Task<void> TransactionalEgressRecovery::acknowledgeTask(EgressIntent intent, QString disposition)
{
    if (!intent.generationId)
        throw TransactionalEgressStateError(QStringLiteral("cannot acknowledge an intent without generation"));
    // Only an applied switch changes the selected node. A discarded one skips this block, and the
    // earlier selection stays.
    if (disposition == QLatin1String("applied")) {
        if (intent.phase != TransactionalEgressHostPhase::applied)
            throw TransactionalEgressStateError(QStringLiteral("applied ACK requires an applied host intent"));
        Future<void> selected = m_selectedNodes.write({ intent.stableNodeId, intent.accountScope, intent.airportScope, intent.scopeId });
        co_await selected;
    }
    Json request = Json::object();
    request["schema_version"] = 1;
    request["scope_id"] = intent.scopeId.toStdString();
    request["operation_id"] = intent.operationId.toStdString();
    request["generation_id"] = *intent.generationId;
    request["config_fingerprint"] = intent.configFingerprint.toStdString();
    request["protocol_scope"] = "xray_outbound@1";
    request["disposition"] = disposition.toStdString();
    Future<std::optional<Json>> call = m_core.ack(compactJsonText(request));
    const std::optional<Json> reply = co_await call;
    // The reply is checked against this generation and operation before the intent is removed. If
    // the check throws, the journal entry is kept.
    EgressReplies::parseAck(reply, *intent.generationId, intent.operationId);
    Future<void> removing = m_ledger.remove(intent);
    co_await removing;
}

Future<void> TransactionalEgressRecovery::requireClean()
{
    return toFuture(requireCleanTask());
}

// Asks the core again instead of relying on the acknowledgement alone. The journal is emptied only
// after the core reports clean; otherwise this throws and the remaining intents stay.
QCoro::Task<void> TransactionalEgressRecovery::requireCleanTask()
{
    Future<std::optional<Json>> call = m_core.recovery();
    const std::optional<Json> reply = co_await call;
    if (EgressReplies::parseRecovery(reply).phase != TransactionalEgressRecoveryPhase::clean)
        throw TransactionalEgressStateError(QStringLiteral("Core did not become clean after recovery ack"));
    QCoro::Task<void> clearing = clearJournalTask();
    co_await std::move(clearing);
}

Future<void> TransactionalEgressRecovery::clearJournal()
{
    return toFuture(clearJournalTask());
}

// Reads the whole list first and then removes the entries one at a time, so a failure part of the
// way through leaves the rest in the journal.
QCoro::Task<void> TransactionalEgressRecovery::clearJournalTask()
{
    Future<QList<EgressIntent>> reading = m_ledger.readAll();
    const QList<EgressIntent> intents = co_await reading;
    for (const EgressIntent& intent : intents) {
        Future<void> removing = m_ledger.remove(intent);
        co_await removing;
    }
}

// --- Selected-node replay ----------------------------------------------------------------------

Future<void> TransactionalEgressRecovery::replaySelectedNode(NodeList nodes, PersistNode persistNode, AccountScope scope)
{
    return toFuture(replayTask(std::move(nodes), std::move(persistNode), std::move(scope)));
}

// Persists the recorded node again when the record belongs to this scope and matches exactly one
// node; the record is then kept. With no record there is nothing to do.
QCoro::Task<void> TransactionalEgressRecovery::replayTask(NodeList nodes, PersistNode persistNode, AccountScope scope)
{
    Future<std::optional<SelectedNodeRecord>> reading = m_selectedNodes.read();
    const std::optional<SelectedNodeRecord> record = co_await reading;
    if (!record)
        co_return;
    if (record->accountScope == scope.accountScope && record->airportScope == scope.airportScope && record->scopeId == scope.scopeId) {
        const QList<ServerNode> kept = nodesWithStableId(nodes(), record->stableNodeId, scope.deviceId);
        if (kept.size() == 1) {
            // A failed write throws instead of returning quietly. During start-up recovery this
            // ends as blocked, before the journal is cleared.
            Future<bool> persisting = persistNode(kept.first());
            const bool persisted = co_await persisting;
            if (!persisted)
                throw TransactionalEgressStateError(QStringLiteral("authoritative selected-node replay failed"));
            co_return;
        }
        // Two nodes with the same identity leave no way to choose between them, so this is an
        // error and the record is kept.
        if (kept.size() > 1)
            throw TransactionalEgressStateError(QStringLiteral("authoritative selected-node replay failed"));
    }
    // Reached when the record belongs to another scope or its node is no longer in the list. The
    // stale record is dropped so that later starts don't meet it again.
    Future<void> removing = m_selectedNodes.remove(*record);
    co_await removing;
}

// --- Start-up recovery -----------------------------------------------------------------------

QCoro::Task<TransactionalEgressStartupRecovery> TransactionalEgressRecovery::recoverTask(
    OutboundFor outboundFor, NodeList nodes, PersistNode persistNode, AccountScope scope)
{
    // Exceptions from the steps don't reach the caller: they are printed and reported as blocked.
    // The steps also return blocked themselves on a mismatch, and in that case nothing is printed
    // here.
    std::exception_ptr failure;
    try {
        QCoro::Task<TransactionalEgressStartupRecovery> steps
            = recoverSteps(std::move(outboundFor), std::move(nodes), std::move(persistNode), std::move(scope));
        const TransactionalEgressStartupRecovery outcome = co_await std::move(steps);
        co_return outcome;
    } catch (...) {
        failure = std::current_exception();
    }
    consolePrint(QStringLiteral("[TransactionalEgressRecovery] startup recovery blocked: ") + exceptionTypeName(failure)
        + QStringLiteral(": ") + describeException(failure));
    co_return TransactionalEgressStartupRecovery::blocked;
}

// The core's state decides the path. Clean replays the selected node, prepared discards the
// operation, and any other phase is treated as committed and completed. Each mismatch between
// core, journal and scope returns blocked before anything is acknowledged.
QCoro::Task<TransactionalEgressStartupRecovery> TransactionalEgressRecovery::recoverSteps(
    OutboundFor outboundFor, NodeList nodes, PersistNode persistNode, AccountScope scope)
{
    using Outcome = TransactionalEgressStartupRecovery;
    // The core is configured for the scope before it is asked for its state. The result itself
    // isn't used, so only an exception stops the recovery here.
    QCoro::Task<EgressConfigureResult> configuring = configureTask(scope);
    co_await std::move(configuring);
    Future<std::optional<Json>> recoveryCall = m_core.recovery();
    const std::optional<Json> recoveryReply = co_await recoveryCall;
    const EgressRecoveryReply state = EgressReplies::parseRecovery(recoveryReply);

    // The core has no open operation, so leftover intents have nothing to settle and can go. The
    // replay runs first; if it throws, the journal is left as it was.
    if (state.phase == TransactionalEgressRecoveryPhase::clean) {
        QCoro::Task<void> replaying = replayTask(nodes, persistNode, scope);
        co_await std::move(replaying);
        QCoro::Task<void> clearing = clearJournalTask();
        co_await std::move(clearing);
        co_return Outcome::ready;
    }
    // The open operation belongs to a different scope. Neither the core nor the journal is
    // changed.
    if (state.scopeId != scope.scopeId)
        co_return Outcome::blocked;
    Future<std::optional<EgressIntent>> finding = m_ledger.findByOperationId(state.operationId);
    const std::optional<EgressIntent> found = co_await finding;
    if (!found)
        co_return Outcome::blocked;
    const EgressIntent& intent = *found;
    // The intent has to describe the same operation as the core in every field. A generation is
    // compared only when the intent has one: a pending intent without any passes against the
    // core's 7, while an armed one with 6 is blocked.
    if (intent.accountScope != scope.accountScope || intent.airportScope != scope.airportScope || intent.scopeId != state.scopeId
        || intent.configFingerprint != state.configFingerprint || intent.protocolScope != egressProtocolScope()
        || (intent.generationId && *intent.generationId != state.generationId))
        co_return Outcome::blocked;

    if (state.phase == TransactionalEgressRecoveryPhase::prepared) {
        // The core has only prepared the switch, so a host intent that is already committed or
        // applied contradicts it.
        if (intent.phase != TransactionalEgressHostPhase::pending && intent.phase != TransactionalEgressHostPhase::armed)
            co_return Outcome::blocked;
        const EgressIntent armed = intent.withGeneration(state.generationId);
        // A pending intent means the process stopped before the armed entry was written. The
        // core's generation is put in the journal before the discard is sent, so the entry matches
        // what is acknowledged.
        if (intent.phase == TransactionalEgressHostPhase::pending) {
            Future<void> replacing = m_ledger.replace(armed, intent.operationId);
            co_await replacing;
        }
        QCoro::Task<void> discarding = acknowledgeTask(armed, QStringLiteral("discarded"));
        co_await std::move(discarding);
        QCoro::Task<void> cleaning = requireCleanTask();
        co_await std::move(cleaning);
        co_return Outcome::discardedPrepared;
    }

    // The committed switch can be completed only if its node is still in the list exactly once;
    // none or several ends as blocked.
    const QList<ServerNode> kept = nodesWithStableId(nodes(), intent.stableNodeId, scope.deviceId);
    if (kept.size() != 1)
        co_return Outcome::blocked;
    const ServerNode& node = kept.first();
    // The fingerprint is computed again from the node as it is now, because its settings may have
    // changed since the switch. The journaled dial address is used again, since an outbound built
    // for another address could give a different fingerprint for the same node.
    Future<std::optional<Json>> identityCall = m_core.identity(outboundFor(node, intent.dialAddress));
    const std::optional<Json> identityReply = co_await identityCall;
    if (EgressReplies::parseIdentity(identityReply).configFingerprint != state.configFingerprint)
        co_return Outcome::blocked;
    // The node name is stored before the journal moves on. If that fails, the intent keeps its
    // phase and the next start can try again.
    Future<bool> persisting = persistNode(node);
    const bool persisted = co_await persisting;
    if (!persisted)
        co_return Outcome::blocked;

    // Brings the intent up to applied from whatever phase it was left in, writing each step to the
    // journal. An intent found committed takes one write, to applied; one found applied takes none
    // and goes straight to the acknowledgement.
    EgressIntent current = intent;
    if (current.phase == TransactionalEgressHostPhase::pending) {
        current = current.withGeneration(state.generationId);
        Future<void> armedWrite = m_ledger.replace(current, current.operationId);
        co_await armedWrite;
    }
    if (current.phase == TransactionalEgressHostPhase::armed) {
        current = withPhase(current, TransactionalEgressHostPhase::committed, state.generationId);
        Future<void> committedWrite = m_ledger.replace(current, current.operationId);
        co_await committedWrite;
    }
    if (current.phase != TransactionalEgressHostPhase::applied) {
        current = withPhase(current, TransactionalEgressHostPhase::applied, state.generationId);
        Future<void> appliedWrite = m_ledger.replace(current, current.operationId);
        co_await appliedWrite;
    }
    // This also writes the selected-node record before the core is told, so an interrupted switch
    // ends with the same record as one acknowledged normally.
    QCoro::Task<void> acknowledging = acknowledgeTask(current, QStringLiteral("applied"));
    co_await std::move(acknowledging);
    QCoro::Task<void> cleaning = requireCleanTask();
    co_await std::move(cleaning);
    co_return Outcome::replayedCommitted;
}
