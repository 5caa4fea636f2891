#include "app/system_net/tun/tun_in_place_switch.h"
#include "app/log/log_text.h"

#include "app/log/secure_logger.h"
#include "app/nodes/core_outbounds.h"
#include "app/runtime/json_readers.h"
#include "app/system_net/system_net_errors.h"
#include "app/system_net/tun/tun_runtime_guards.h"

namespace {

const QString kTunInPlaceSwitchLog = QStringLiteral("[KilnCore] ");

QStringList sorted(QStringList items)
{
    items.sort();
    return items;
}

bool tunInPlaceSwitchIsTrue(const Json& object, const char* key)
{
    const Json* value = jsonEntry(object, key);
    return value && value->is_boolean() && value->get<bool>();
}

bool isSchemaOne(const Json& object)
{
    const Json* value = jsonEntry(object, "schema_version");
    return value && value->is_number_integer() && value->get<std::int64_t>() == 1;
}

// The main outbound of a node, usable in place: tag "p0", no chain.
std::optional<Json> mainOutboundOf(const ServerNode& node)
{
    const Json outbounds = buildCoreOutbounds(node);
    if (!outbounds.is_array() || outbounds.empty() || !outbounds[0].is_object())
        return std::nullopt;
    const Json& main = outbounds[0];
    const Json* tag = jsonEntry(main, "t");
    if (!tag || !tag->is_string() || tag->get<std::string>() != "p0" || main.contains("proxySettings"))
        return std::nullopt;
    return main;
}

} // namespace

bool supportsRulePreservingOutboundSwap(const std::optional<Json>& capabilities)
{
    const Json* block = capabilities ? jsonMap(jsonEntry(*capabilities, "rule_preserving_outbound_swap")) : nullptr;
    return block && isSchemaOne(*block) && tunInPlaceSwitchIsTrue(*block, "preserves_routing")
        && tunInPlaceSwitchIsTrue(*block, "preserves_existing_flows") && tunInPlaceSwitchIsTrue(*block, "connection_session_id");
}

bool supportsTransactionalEgressSwitch(const std::optional<Json>& capabilities)
{
    const Json* block = capabilities ? jsonMap(jsonEntry(*capabilities, "transactional_egress_switch")) : nullptr;
    if (!block || block->size() != 5 || !isSchemaOne(*block))
        return false;
    return tunInPlaceSwitchIsTrue(*block, "preserves_existing_flows") && tunInPlaceSwitchIsTrue(*block, "preflight")
        && tunInPlaceSwitchIsTrue(*block, "ordered_endpoint_generation") && tunInPlaceSwitchIsTrue(*block, "durable_reconciliation");
}

QCoro::Task<bool> runConfirmedSwap(std::function<int()> swap, std::function<int()> rollback)
{
    int code = -1;
    try {
        code = swap();
    } catch (const std::exception&) {
        code = -1;
    }
    if (code == 0)
        co_return true;
    try {
        rollback();
    } catch (const std::exception&) {
    }
    co_return false;
}

TunInPlaceSwitch::TunInPlaceSwitch(TunSessionState& state, TunSessionHost& host, TunCoreBindings& bindings, TunBypassAddresses& addresses)
    : m_state(state)
    , m_host(host)
    , m_bindings(bindings)
    , m_addresses(addresses)
{
}

bool TunInPlaceSwitch::lifecycleChanged(int lifecycleGeneration) const
{
    return m_host.activeConnectionTeardowns() != 0 || m_host.connectionLifecycleGeneration() != lifecycleGeneration;
}

QCoro::Task<std::optional<TunInPlaceTarget>> TunInPlaceSwitch::prepareTunInPlaceTarget(ServerNode target)
{
    if (m_host.activeMode() != TunnelMode::tun || !m_state.tunActive)
        co_return std::nullopt;
    const ServerNode node = co_await m_addresses.preResolveNodeForTun(target, TunnelMode::tun);
    AddressSet targetIps;
    addAddresses(targetIps, co_await m_addresses.nodeBypassIps(node));
    QStringList plan;
    for (const QString& ip : std::as_const(targetIps)) {
        if (!ip.trimmed().isEmpty())
            plan << ip.trimmed();
    }
    if (m_state.appliedBypass && !plan.isEmpty()) {
        TunInPlaceTarget prepared { node, targetIps, *m_state.appliedBypass, *m_state.appliedBypass, {} };
        for (const QString& ip : std::as_const(plan)) {
            if (!prepared.proposed.contains(ip)) {
                prepared.proposed << ip;
                prepared.additions << ip;
            }
        }
        co_return prepared;
    }
    m_host.setLastError(QStringLiteral("transactional_tun_target_unresolved"));
    appLog(kTunInPlaceSwitchLog
        + QStringLiteral("TUN in-place switch refused: target endpoint could not be resolved without releasing the current tunnel"));
    co_return std::nullopt;
}

QCoro::Task<TunBypassMutationOutcome> TunInPlaceSwitch::applyTunInPlaceBypass(TunInPlaceTarget target)
{
    if (target.additions.isEmpty())
        co_return TunBypassMutationOutcome::applied;
    TunCoreBindings* bindings = &m_bindings;
    const QStringList proposed = sorted(target.proposed);
    const std::function<QCoro::Task<bool>()> apply = [bindings, proposed]() -> QCoro::Task<bool> {
        const int code = co_await bindings->updateNativeTunBypass(proposed);
        if (code == 0)
            co_return true;
        appLog(kTunInPlaceSwitchLog + QStringLiteral("TUN in-place bypass apply returned ") + QString::number(code)
            + QStringLiteral(" (may_have_mutated=") + boolText(code != -1 && code != -2 && code != -3) + QLatin1Char(')'));
        co_return false;
    };
    const std::function<void(const QString&, const std::exception&)> onError = [](const QString& stage, const std::exception& error) {
        appLog(
            kTunInPlaceSwitchLog + QStringLiteral("TUN in-place bypass ") + stage + QStringLiteral(" threw ") + systemNetErrorType(error));
    };
    const std::function<bool()> ownerEnded = [] { return false; };
    const TunBypassMutationOutcome outcome = co_await runBypassMutation(apply, onError, ownerEnded);
    if (outcome == TunBypassMutationOutcome::applied) {
        m_state.appliedBypass = std::make_shared<const AddressSet>(target.proposed);
        ++m_state.tunSessionGeneration;
        appLog(kTunInPlaceSwitchLog + QStringLiteral("TUN in-place switch prepared host bypass routes (additions=")
            + QString::number(target.additions.size()) + QStringLiteral(", total=") + QString::number(target.proposed.size())
            + QLatin1Char(')'));
    } else if (outcome == TunBypassMutationOutcome::rejectedAndRestored) {
        appLog(kTunInPlaceSwitchLog
            + QStringLiteral("TUN in-place switch kept the current connection: host bypass apply failed; session-owned cleanup retains any "
                             "partially-applied routes (additions=")
            + QString::number(target.additions.size()) + QLatin1Char(')'));
    }
    co_return outcome;
}

QCoro::Task<bool> TunInPlaceSwitch::restoreTunBypassInPlace(TunInPlaceTarget target, QString reason)
{
    if (target.additions.isEmpty())
        co_return true;
    bool restored = false;
    try {
        restored = co_await m_bindings.updateNativeTunBypass(sorted(target.baseline)) == 0;
    } catch (const std::exception& error) {
        appLog(kTunInPlaceSwitchLog + QStringLiteral("TUN in-place bypass restore (") + reason + QStringLiteral(") threw ")
            + systemNetErrorType(error));
    }
    if (restored) {
        m_state.appliedBypass = std::make_shared<const AddressSet>(target.baseline);
        ++m_state.tunSessionGeneration;
        appLog(kTunInPlaceSwitchLog + QStringLiteral("TUN in-place bypass restored after ") + reason + QStringLiteral(" (removed=")
            + QString::number(target.additions.size()) + QStringLiteral(", total=") + QString::number(target.baseline.size())
            + QLatin1Char(')'));
        co_return true;
    }
    appLog(kTunInPlaceSwitchLog + QStringLiteral("TUN in-place bypass restore (") + reason
        + QStringLiteral(") could not be confirmed; the data plane is no longer trusted"));
    co_return false;
}

QCoro::Task<bool> TunInPlaceSwitch::isEntryPoolMember(std::optional<ServerNode> node)
{
    if (!node)
        co_return false;
    const Json* origin = jsonEntry(node->options(), "entry_pool_origin_host");
    if (origin && origin->is_string() && !origin->get<std::string>().empty())
        co_return true;
    co_return co_await m_host.entryPoolServes(*node);
}

QCoro::Task<bool> TunInPlaceSwitch::involvesEntryPoolMember(
    std::optional<ServerNode> current, ServerNode target, std::optional<ServerNode> prepared)
{
    // The effective node is the current one here: the host answers for the session's nodes.
    // One question at a time: g++ 12 mishandles a coroutine call inside && and ||.
    const bool targetIsMember = co_await isEntryPoolMember(target);
    if (targetIsMember)
        co_return true;
    const bool currentIsMember = co_await isEntryPoolMember(current);
    if (currentIsMember)
        co_return true;
    const bool preparedIsMember = co_await isEntryPoolMember(prepared);
    co_return preparedIsMember;
}

void TunInPlaceSwitch::noteTargetAddressesInBypass(const TunInPlaceTarget& target)
{
    AddressSet held;
    for (const QString& ip : target.targetIps)
        if (m_state.appliedBypass && m_state.appliedBypass->contains(ip))
            held << ip;
    AddressSet nodes = m_state.nodeBypass.value_or(AddressSet());
    addAddresses(nodes, held);
    m_state.nodeBypass = nodes;
}

void TunInPlaceSwitch::adoptCommittedTarget(const TunInPlaceTarget& target)
{
    AddressSet nodes = m_state.nodeBypass.value_or(AddressSet());
    addAddresses(nodes, target.targetIps);
    m_state.nodeBypass = nodes;
    if (m_startMemoryWatchdog)
        m_startMemoryWatchdog(target.node);
}

QCoro::Task<bool> TunInPlaceSwitch::fastTunSwap(ServerNode target, int lifecycleGeneration, std::optional<QString> newSessionId)
{
    const std::optional<ServerNode> current = m_host.currentNode();
    const std::optional<QString> sessionId = m_host.connectionSessionId();
    if (!m_host.isRunning() || !m_state.tunActive || m_host.activeMode() != TunnelMode::tun || m_host.chainExitActive()
        || !m_bindings.hasOutboundSwap() || m_host.userChainExitActive() || !current || !sessionId || sessionId->isEmpty())
        co_return false;
    const std::optional<Json> capabilities = co_await m_host.kernelCapabilities(false);
    if (!supportsRulePreservingOutboundSwap(capabilities))
        co_return false;
    if (m_bindings.supportsTransactionalEgress() && (!m_host.selectionRestored() || !supportsTransactionalEgressSwitch(capabilities)))
        co_return false;
    if (tunDataPlaneProblem(m_bindings.queryRuntimeStatus()))
        co_return false;
    const bool poolNode = co_await involvesEntryPoolMember(current, target);
    if (poolNode) {
        appLog(kTunInPlaceSwitchLog + QStringLiteral("fast TUN swap refused: entry-pool member is not durably pinned; using full restart"));
        co_return false;
    }

    std::optional<TunInPlaceTarget> prepared;
    std::optional<Json> targetOutbound, currentOutbound;
    bool preparationFailed = false;
    try {
        prepared = co_await prepareTunInPlaceTarget(target);
        if (prepared) {
            targetOutbound = mainOutboundOf(prepared->node);
            currentOutbound = mainOutboundOf(*current);
        }
    } catch (const std::exception& error) {
        appLog(kTunInPlaceSwitchLog + QStringLiteral("fast TUN preparation failed: ") + systemNetErrorType(error));
        preparationFailed = true;
    }
    if (preparationFailed || !prepared || !targetOutbound || !currentOutbound)
        co_return false;
    if (lifecycleChanged(lifecycleGeneration))
        co_return false;

    const QString nextSessionId = newSessionId.value_or(*sessionId);
    const TunBypassMutationOutcome bypassOutcome = co_await applyTunInPlaceBypass(*prepared);
    if (bypassOutcome != TunBypassMutationOutcome::applied)
        co_return false;
    if (lifecycleChanged(lifecycleGeneration)) {
        co_await restoreTunBypassInPlace(*prepared, QStringLiteral("fast-swap-epoch-changed"));
        co_return false;
    }
    const std::optional<ServerNode> preparedNode = prepared->node;
    const bool mappingChanged = co_await involvesEntryPoolMember(current, target, preparedNode);
    if (mappingChanged) {
        appLog(kTunInPlaceSwitchLog
            + QStringLiteral(
                "fast TUN swap aborted: entry-pool mapping changed during host preparation; restoring routes and using full restart"));
        co_await restoreTunBypassInPlace(*prepared, QStringLiteral("fast-swap-entry-pool-mapping-changed"));
        co_return false;
    }
    AddressSet nodes = m_state.nodeBypass.value_or(AddressSet());
    addAddresses(nodes, prepared->targetIps);
    m_state.nodeBypass = nodes;

    Json swapRequest = *targetOutbound;
    swapRequest["connection_session_id"] = nextSessionId.toStdString();
    Json rollbackRequest = *currentOutbound;
    rollbackRequest["connection_session_id"] = sessionId->toStdString();
    TunCoreBindings* bindings = &m_bindings;
    const QString swapText = compactJsonText(swapRequest);
    const QString rollbackText = compactJsonText(rollbackRequest);
    const std::function<int()> swap = [bindings, swapText] { return bindings->swapOutbound(swapText); };
    const std::function<int()> rollback = [bindings, rollbackText] { return bindings->swapOutbound(rollbackText); };
    const bool confirmed = co_await runConfirmedSwap(swap, rollback);
    if (!confirmed) {
        appLog(kTunInPlaceSwitchLog + QStringLiteral("fast TUN swap not confirmed; using owned full restart"));
        co_return false;
    }
    if (lifecycleChanged(lifecycleGeneration))
        co_return false;
    m_host.adoptSwitchedNode(prepared->node, nextSessionId);
    m_host.resetLivenessState();
    if (m_startMemoryWatchdog)
        m_startMemoryWatchdog(prepared->node);
    m_host.setLastError(std::nullopt);
    appLog(kTunInPlaceSwitchLog + QStringLiteral("fast TUN swap committed; adapter/routes/rules preserved"));
    co_return true;
}
