#include "app/egress/transactional/transactional_egress.h"

#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/log/secure_logger.h"
#include "app/nodes/core_outbounds.h"
#include "app/runtime/exception_type_name.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"

namespace {

bool reject(const QString& reason)
{
    return KilnCoreService::rejectTransactionalEgressEnqueue(reason);
}

QString typeOf(const std::exception_ptr& error)
{
    return exceptionTypeName(error);
}

} // namespace

TransactionalEgress::TransactionalEgress(Neighbours neighbours)
    : m_n(std::move(neighbours))
{
}

TransactionalEgressRecovery& TransactionalEgress::recovery()
{
    if (!m_recovery)
        m_recovery = m_n.makeRecovery();
    return *m_recovery;
}

void TransactionalEgress::markReady()
{
    KilnCoreService& core = *m_n.core;
    core.markEgressReady(core.sessionGeneration(), core.airportIdOrDefault());
}

TransactionalEgressRecovery::NodeList TransactionalEgress::nodesAction(QList<ServerNode> nodes, qint64 generation) const
{
    KilnCoreService* core = m_n.core;
    return [core, nodes = std::move(nodes), generation] {
        if (core->sessionGeneration() != generation)
            throw SessionCacheStale();
        return nodes;
    };
}

TransactionalEgressRecovery::PersistNode TransactionalEgress::persistAction(qint64 generation) const
{
    KilnCoreService* core = m_n.core;
    auto persist = m_n.persistNodeName;
    return [core, persist, generation](const ServerNode& node) {
        if (core->sessionGeneration() != generation || !persist)
            return Future<bool>::ready(false);
        return persist(node.name());
    };
}

// --- Start-up restoration ------------------------------------------------------------------

Future<bool> TransactionalEgress::runStartupEgressRecovery(QList<ServerNode> nodes)
{
    // Single-flight: the gate, the shell and the connect path may ask at once.
    if (m_runningStartupRecovery && !m_runningStartupRecovery->isReady())
        return *m_runningStartupRecovery;
    Future<bool> run = toFuture(runStartupEgressRecoveryTask(std::move(nodes)));
    m_runningStartupRecovery = run;
    return run;
}

QCoro::Task<bool> TransactionalEgress::runStartupEgressRecoveryTask(QList<ServerNode> nodes)
{
    KilnCoreService& core = *m_n.core;
    if (core.selectionRestored())
        co_return true;
    if (core.connected())
        co_return false;
    ++m_restorationsInFlight;
    try {
        Future<bool> restoring = restoreSelectedNode(std::move(nodes));
        const bool restored = co_await restoring;
        --m_restorationsInFlight;
        co_return restored;
    } catch (...) {
        --m_restorationsInFlight;
        throw;
    }
}

Future<bool> TransactionalEgress::restoreSelectedNode(QList<ServerNode> nodes)
{
    return toFuture(restoreTask(std::move(nodes)));
}

QCoro::Task<bool> TransactionalEgress::restoreTask(QList<ServerNode> nodes)
{
    KilnCoreService& core = *m_n.core;
    core.clearEgressReady();
    Future<bool> initializing = core.ensureInitialized();
    const bool initialized = co_await initializing;
    if (!initialized)
        co_return false;
    if (!core.bindings().supportsTransactionalEgress()) {
        QCoro::Task<bool> legacy = legacyRestore(std::move(nodes));
        const bool restored = co_await std::move(legacy);
        co_return restored;
    }
    Future<std::optional<AccountScope>> resolving = core.resolveAccountScope();
    const std::optional<AccountScope> scope = co_await resolving;
    if (!scope) {
        core.clearEgressReady();
        co_return false;
    }
    if (m_pendingRestore && m_pendingRestoreScopeId == scope->scopeId) {
        const Future<bool> joined = *m_pendingRestore;
        const bool restored = co_await joined;
        co_return restored;
    }
    core.clearEgressReady();
    m_pendingRestoreScopeId = scope->scopeId;
    const Future<bool> run = runTransactionalStartupRecovery(std::move(nodes), *scope, core.sessionGeneration());
    m_pendingRestore = run;
    run.onReady([this, run] {
        if (m_pendingRestore && m_pendingRestore->sameAs(run))
            m_pendingRestore.reset();
    });
    const bool restored = co_await run;
    co_return restored;
}

QCoro::Task<bool> TransactionalEgress::legacyRestore(QList<ServerNode> nodes)
{
    KilnCoreService& core = *m_n.core;
    TransactionalEgressRecovery& egress = recovery();
    // A read error of the journal is not caught: it reaches the caller.
    Future<QList<EgressIntent>> reading = egress.ledger().readAll();
    const QList<EgressIntent> intents = co_await reading;
    if (!intents.isEmpty()) {
        core.clearEgressReady();
        co_return false;
    }
    std::exception_ptr metadataError;
    try {
        Future<std::optional<SelectedNodeRecord>> selected = egress.selectedNodes().read();
        const std::optional<SelectedNodeRecord> record = co_await selected;
        if (record) {
            Future<std::optional<AccountScope>> resolving = core.resolveAccountScope();
            const std::optional<AccountScope> scope = co_await resolving;
            if (!scope) {
                appLog(QStringLiteral("[KilnCore] Legacy core has no transactional state; skipping selected-node metadata restoration "
                                      "because the account/device scope is unavailable"));
            } else {
                const qint64 generation = core.sessionGeneration();
                std::exception_ptr replayError;
                try {
                    Future<void> replaying = egress.enqueue(nodesAction(nodes, generation), persistAction(generation), *scope);
                    co_await replaying;
                } catch (const SessionCacheStale&) {
                    core.clearEgressReady();
                    co_return false;
                } catch (...) {
                    replayError = std::current_exception();
                }
                if (replayError)
                    appLog(QStringLiteral("[KilnCore] Legacy-core selected-node restoration failed (non-fatal): ") + typeOf(replayError));
                if (core.sessionGeneration() != generation) {
                    core.clearEgressReady();
                    co_return false;
                }
            }
        }
    } catch (...) {
        metadataError = std::current_exception();
    }
    if (metadataError)
        appLog(QStringLiteral("[KilnCore] Legacy-core selection metadata read failed (non-fatal): ") + typeOf(metadataError));
    markReady();
    co_return true;
}

Future<bool> TransactionalEgress::runTransactionalStartupRecovery(QList<ServerNode> nodes, AccountScope scope, qint64 generation)
{
    return toFuture(startupRecoveryTask(std::move(nodes), std::move(scope), generation));
}

QCoro::Task<bool> TransactionalEgress::startupRecoveryTask(QList<ServerNode> nodes, AccountScope scope, qint64 generation)
{
    KilnCoreService& core = *m_n.core;
    TransactionalEgressRecovery& egress = recovery();
    const auto outboundFor = m_n.outboundFor;
    const TransactionalEgressRecovery::NodeList nodeList = nodesAction(nodes, generation);
    const TransactionalEgressRecovery::PersistNode persist = persistAction(generation);
    TransactionalEgressRecovery* recoveryService = &egress;
    Future<TransactionalEgressStartupRecovery> step
        = egress.runOnEgressQueue<TransactionalEgressStartupRecovery>([recoveryService, outboundFor, nodeList, persist, scope] {
              return recoveryService->recoverAtStartup(outboundFor, nodeList, persist, scope);
          });
    const TransactionalEgressStartupRecovery outcome = co_await step;
    appLog(QStringLiteral("[TransactionalEgressRecovery] startup recovery outcome=") + startupRecoveryName(outcome));
    const bool success = outcome != TransactionalEgressStartupRecovery::blocked && core.sessionGeneration() == generation;
    if (!success) {
        core.clearEgressReady();
        co_return false;
    }
    core.markEgressReady(generation, core.airportIdOrDefault());
    core.setEgressScope(scope);
    core.kernelCapabilities(true);
    co_return true;
}

Future<void> TransactionalEgress::configure(AccountScope scope)
{
    Future<EgressConfigureResult> configured = recovery().serialized(std::move(scope));
    Completer<void> done;
    configured.onReady([configured, done]() mutable {
        if (configured.hasError())
            done.fail(configured.error());
        else
            done.complete();
    });
    return done.future();
}

Future<bool> TransactionalEgress::connectGate()
{
    return toFuture(connectGateTask());
}

QCoro::Task<bool> TransactionalEgress::connectGateTask()
{
    KilnCoreService& core = *m_n.core;
    if (core.selectionRestored())
        co_return true;
    if (m_pendingRestore) {
        const Future<bool> joined = *m_pendingRestore;
        const bool restored = co_await joined;
        co_return restored;
    }
    Future<bool> initializing = core.ensureInitialized();
    const bool initialized = co_await initializing;
    if (!initialized)
        co_return false;
    if (core.bindings().supportsTransactionalEgress()) {
        appLog(QStringLiteral("[KilnCore] Connect gate not armed by the fast path: the core has the replay ABI, so only a real recovery "
                              "can prove it is clean"));
        co_return false;
    }
    std::exception_ptr readError;
    QList<EgressIntent> intents;
    try {
        Future<QList<EgressIntent>> reading = recovery().ledger().readAll();
        intents = co_await reading;
    } catch (...) {
        readError = std::current_exception();
    }
    if (readError) {
        appLog(QStringLiteral("[KilnCore] Connect gate stays closed: transactional egress journal unreadable (") + typeOf(readError)
            + QStringLiteral(")"));
        co_return false;
    }
    if (!intents.isEmpty()) {
        appLog(QStringLiteral("[KilnCore] Connect gate stays closed: transactional egress journal has ") + QString::number(intents.size())
            + QStringLiteral(" pending entr(y|ies) to replay"));
        co_return false;
    }
    markReady();
    co_return true;
}

// --- The in-place switch ---------------------------------------------------------------------

bool TransactionalEgress::enqueueTransactionalEgress(const ServerNode& node, RouteMode routeMode)
{
    KilnCoreService& core = *m_n.core;
    if (!core.connected())
        return reject(QStringLiteral("engine_not_running"));
    if (!core.bindings().supportsTransactionalEgress())
        return reject(QStringLiteral("ffi_replay_abi_unavailable"));
    if (!core.egressReady())
        return reject(QStringLiteral("startup_recovery_incomplete"));
    if (core.tunnelMode() == TunnelMode::tun && (!core.nativeTunActive() || !m_n.tun || !m_n.tun->hostBypassKnown()))
        return reject(QStringLiteral("native_tun_host_state_unavailable"));
    if (core.effectiveTunnelMode() != core.tunnelMode())
        return reject(QStringLiteral("tunnel_mode_changed"));
    if (routeMode != core.requestedRouteMode())
        return reject(QStringLiteral("route_mode_changed"));
    if (m_n.subscriptionsLoaded && !m_n.subscriptionsLoaded())
        return reject(QStringLiteral("subscription_state_uninitialized"));
    if (m_n.chainExitActive && m_n.chainExitActive())
        return reject(QStringLiteral("chain_exit_is_host_owned"));
    std::optional<Json> capabilities;
    try {
        capabilities = core.kernelCapabilities(false, false);
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] Transactional egress capability refresh failed: ") + describeException(std::current_exception())
            + QStringLiteral("; using full reconnect"));
        return reject(QStringLiteral("capability_query_failed"));
    }
    if (!EgressReplies::supportsTransactionalEgressSwitch(capabilities)) {
        if (!capabilities)
            return reject(QStringLiteral("capability_query_unavailable"));
        const Json* block = jsonEntry(*capabilities, "transactional_egress_switch");
        return reject(block ? QStringLiteral("runtime_capability_malformed") : QStringLiteral("runtime_capability_not_ready"));
    }
    if (!core.currentNode())
        return reject(QStringLiteral("current_node_missing"));
    if (!canShareTunnel(*core.currentNode(), node))
        return reject(QStringLiteral("node_pair_has_no_proven_preflight"));
    consolePrint(QStringLiteral("[KilnCore] Transactional egress enqueue accepted"));
    return true;
}

Future<std::optional<NodeSwitchResult>> TransactionalEgress::switchNodeTransactional(
    ServerNode target, bool permitted, std::optional<QString> sessionId, QString operationId, TunnelMode tunnelMode)
{
    return toFuture(switchTask(std::move(target), permitted, std::move(sessionId), std::move(operationId), tunnelMode));
}

QCoro::Task<bool> TransactionalEgress::involvesEntryPoolMember(ServerNode target, std::optional<ServerNode> extra)
{
    KilnCoreService& core = *m_n.core;
    if (!m_n.entryPoolServes)
        co_return false;
    const QList<std::optional<ServerNode>> candidates { target, core.dialNode(), core.currentNode(), extra };
    for (const std::optional<ServerNode>& node : candidates) {
        if (!node)
            continue;
        const Json* origin = jsonEntry(node->options(), "entry_pool_origin_host");
        if (origin && origin->is_string() && !origin->get<std::string>().empty())
            co_return true;
        Future<bool> asking = m_n.entryPoolServes(*node);
        const bool served = co_await asking;
        if (served)
            co_return true;
    }
    co_return false;
}

QCoro::Task<std::optional<NodeSwitchResult>> TransactionalEgress::switchTask(
    ServerNode target, bool permitted, std::optional<QString> sessionId, QString operationId, TunnelMode tunnelMode)
{
    using Result = std::optional<NodeSwitchResult>;
    KilnCoreService& core = *m_n.core;
    if (!permitted || !core.bindings().supportsTransactionalEgress() || !core.egressReady())
        co_return Result {};
    Future<std::optional<AccountScope>> resolving = core.resolveAccountScope();
    const std::optional<AccountScope> scope = co_await resolving;
    if (!scope || !core.accountScope() || core.accountScope()->scopeId != scope->scopeId)
        co_return Result {};
    if (!EgressReplies::supportsTransactionalEgressSwitch(core.kernelCapabilities(false, false)))
        co_return Result {};
    const std::optional<ServerNode> current = core.currentNode();
    if (!current)
        co_return Result {};
    const bool poolMember = co_await involvesEntryPoolMember(target, std::nullopt);
    if (poolMember) {
        appLog(QStringLiteral(
            "[KilnCore] transactional in-place switch refused: entry-pool member is not durably pinned; using full restart"));
        co_return Result {};
    }
    if (tunnelMode != core.tunnelMode())
        co_return Result {};
    if (m_n.subscriptionsLoaded && !m_n.subscriptionsLoaded())
        co_return Result {};
    if (m_n.chainExitActive && m_n.chainExitActive())
        co_return Result {};

    const bool tun = tunnelMode == TunnelMode::tun;
    ServerNode prepared = target;
    ServerNode reference = *current;
    std::optional<TunInPlaceTarget> tunTarget;
    bool sharingRequired = true;
    if (tun) {
        if (!m_n.tun)
            co_return Result {};
        QCoro::Task<std::optional<TunInPlaceTarget>> preparing = m_n.tun->prepareTunInPlaceTarget(target);
        tunTarget = co_await std::move(preparing);
        if (!tunTarget)
            co_return Result {};
        prepared = tunTarget->node;
        sharingRequired = !core.nativeTunActive();
    } else {
        if (m_n.resolveNodeEndpoint) {
            Future<ServerNode> resolvingTarget = m_n.resolveNodeEndpoint(target);
            prepared = co_await resolvingTarget;
        }
        if (core.dialNode())
            reference = *core.dialNode();
        else if (m_n.resolveNodeEndpoint) {
            Future<ServerNode> resolvingCurrent = m_n.resolveNodeEndpoint(*current);
            reference = co_await resolvingCurrent;
        }
    }
    if (sharingRequired && !canShareTunnel(reference, prepared))
        co_return Result {};
    const bool mappingChanged = co_await involvesEntryPoolMember(target, prepared);
    if (mappingChanged) {
        appLog(QStringLiteral("[KilnCore] transactional switch refused: entry-pool mapping changed during target preparation; using full "
                              "restart"));
        co_return Result {};
    }

    QString targetOutbound;
    bool unchanged = false;
    try {
        targetOutbound = m_n.outboundFor(prepared, std::nullopt);
        unchanged = targetOutbound == m_n.outboundFor(reference, std::nullopt) && sessionId == core.connectionSessionId();
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] Exact in-place no-op comparison failed with ") + typeOf(std::current_exception())
            + QStringLiteral("; continuing with transactional publication"));
        unchanged = false;
    }
    if (unchanged) {
        if (tunTarget)
            m_n.tun->noteTargetAddressesInBypass(*tunTarget);
        core.adoptTransactionalSwitch(tun ? prepared : target, prepared, sessionId);
        co_return NodeSwitchResult::succeeded(true);
    }
    if (targetOutbound.isEmpty())
        co_return Result {};

    const NodeSwitchResult failedResult { false, true };
    if (tunTarget) {
        QCoro::Task<TunBypassMutationOutcome> applying = m_n.tun->applyTunInPlaceBypass(*tunTarget);
        const TunBypassMutationOutcome bypass = co_await std::move(applying);
        if (bypass != TunBypassMutationOutcome::applied)
            co_return failedResult;
    }
    const bool remapped = co_await involvesEntryPoolMember(target, prepared);
    if (remapped) {
        appLog(QStringLiteral(
            "[KilnCore] transactional switch aborted: entry-pool mapping changed during host preparation; using full restart"));
        if (tunTarget) {
            QCoro::Task<bool> restoring
                = m_n.tun->restoreTunBypassInPlace(*tunTarget, QStringLiteral("transactional-entry-pool-mapping-changed"));
            co_await std::move(restoring);
        }
        co_return Result {};
    }
    // The journal keeps the resolved address a TUN session dials, so a replay builds the same outbound.
    std::optional<QString> dialAddress;
    if (tun && prepared.server() != target.server())
        dialAddress = prepared.server();

    EgressSwitchResult result;
    std::exception_ptr failure;
    try {
        Future<EgressSwitchResult> publishing
            = recovery().serializedSwitch(sessionId, dialAddress, target, operationId, targetOutbound, *scope);
        result = co_await publishing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        bool journaled = false;
        try {
            std::rethrow_exception(failure);
        } catch (const EgressHostReplayError& e) {
            appLog(QStringLiteral("[KilnCore] Transactional egress host replay failed: ") + e.code() + QStringLiteral("; cause=")
                + typeOf(e.cause()));
            journaled = e.intentJournaled();
        }
        if (journaled) {
            NodeSwitchResult uncertain { false, false };
            uncertain.egressStateUncertain = true;
            co_return uncertain;
        }
        if (tunTarget) {
            QCoro::Task<bool> restoring
                = m_n.tun->restoreTunBypassInPlace(*tunTarget, QStringLiteral("transactional-switch-journal-failed"));
            co_await std::move(restoring);
        }
        co_return failedResult;
    }
    const bool committed = result.status == EgressSwitchStatus::committed || result.status == EgressSwitchStatus::committedButNotPersisted;
    const bool notCommitted = result.status == EgressSwitchStatus::failed || result.status == EgressSwitchStatus::superseded;
    if (committed) {
        // The journal holds a committed intent until the tunnel acknowledges it.
        core.clearEgressReady();
        core.adoptTransactionalSwitch(tun ? prepared : target, prepared, sessionId);
        if (tunTarget)
            m_n.tun->adoptCommittedTarget(*tunTarget);
    }
    if (notCommitted && tunTarget) {
        QCoro::Task<bool> restoring = m_n.tun->restoreTunBypassInPlace(*tunTarget, QStringLiteral("transactional-switch-not-committed"));
        const bool restored = co_await std::move(restoring);
        if (!restored)
            co_return failedResult;
    }
    // Only a pair that can share one tunnel may go on without a restart after a refusal.
    if (notCommitted && core.nativeTunActive() && !canShareTunnel(reference, prepared))
        co_return Result {};
    co_return NodeSwitchResult::fromEgress(result);
}

// --- The tunnel's follow-ups -----------------------------------------------------------------

Future<void> TransactionalEgress::acknowledgeApplied(EgressSwitchResult result)
{
    return toFuture(acknowledgeTask(std::move(result)));
}

QCoro::Task<void> TransactionalEgress::acknowledgeTask(EgressSwitchResult result)
{
    KilnCoreService& core = *m_n.core;
    std::exception_ptr failure;
    try {
        Future<void> acknowledging = recovery().serializedAck(result);
        co_await acknowledging;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        core.clearEgressReady();
        std::rethrow_exception(failure);
    }
    markReady();
}

Future<bool> TransactionalEgress::publishSelection(ServerNode node)
{
    return toFuture(publishTask(std::move(node)));
}

QCoro::Task<bool> TransactionalEgress::publishTask(ServerNode node)
{
    KilnCoreService& core = *m_n.core;
    std::exception_ptr failure;
    try {
        Future<std::optional<AccountScope>> resolving = core.resolveAccountScope();
        const std::optional<AccountScope> scope = co_await resolving;
        if (!scope) {
            appLog(QStringLiteral("[KilnCore] Durable selection has no account/device scope; continuing best-effort"));
            co_return true;
        }
        Future<void> publishing = recovery().serializedPublish(node, *scope);
        co_await publishing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        appLog(QStringLiteral("[KilnCore] Durable selection write failed: ") + typeOf(failure));
    co_return true;
}
