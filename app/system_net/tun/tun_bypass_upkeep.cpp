#include "app/system_net/tun/tun_bypass_upkeep.h"
#include "app/log/log_text.h"

#include "app/log/breadcrumbs.h"
#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"
#include "app/system_net/system_net_errors.h"
#include "app/system_net/tun/tun_bypass_filters.h"

using namespace TunBypassFilters;

namespace {

const QString kTunBypassUpkeepLog = QStringLiteral("[KilnCore] ");

QString prefix(const QString& source)
{
    return kTunBypassUpkeepLog + QStringLiteral("Bypass reconcile (") + source + QStringLiteral("): ");
}

QStringList sortedCopy(QStringList items)
{
    items.sort();
    return items;
}

} // namespace

QString tunBypassMutationOutcomeText(TunBypassMutationOutcome outcome)
{
    switch (outcome) {
    case TunBypassMutationOutcome::applied:
        return QStringLiteral("TunBypassMutationOutcome.applied");
    case TunBypassMutationOutcome::rejectedAndRestored:
        return QStringLiteral("TunBypassMutationOutcome.rejectedAndRestored");
    case TunBypassMutationOutcome::ownerSessionEnded:
        break;
    }
    return QStringLiteral("TunBypassMutationOutcome.ownerSessionEnded");
}

QCoro::Task<TunBypassMutationOutcome> runBypassMutation(std::function<QCoro::Task<bool>()> apply,
    std::function<void(const QString& stage, const std::exception& error)> onError, std::function<bool()> ownerEnded)
{
    bool applied = false;
    try {
        applied = co_await apply();
    } catch (const std::exception& error) {
        onError(QStringLiteral("apply"), error);
        applied = false;
    }
    if (applied)
        co_return TunBypassMutationOutcome::applied;
    co_return ownerEnded() ? TunBypassMutationOutcome::ownerSessionEnded : TunBypassMutationOutcome::rejectedAndRestored;
}

TunBypassUpkeep::TunBypassUpkeep(TunSessionState& state, TunSessionHost& host, TunCoreBindings& bindings, TunBypassAddresses& addresses)
    : m_state(state)
    , m_host(host)
    , m_bindings(bindings)
    , m_addresses(addresses)
{
}

Duration TunBypassUpkeep::retryDelay(int retryCount)
{
    static const Duration delays[] = { std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120),
        std::chrono::seconds(240), std::chrono::seconds(300) };
    return delays[std::clamp(retryCount, 0, 4)];
}

void TunBypassUpkeep::scheduleBypassRetry(const QString& source, bool retry)
{
    if (!m_host.isRunning())
        return;
    Duration delayFor = kChangeDebounce;
    if (retry) {
        delayFor = retryDelay(m_state.bypassRetryCount);
        ++m_state.bypassRetryCount;
        appLog(prefix(source) + QStringLiteral("scheduling zero-disruption retry in ")
            + QString::number(std::chrono::duration_cast<std::chrono::seconds>(delayFor).count()) + QLatin1Char('s'));
    } else {
        m_state.bypassRetryCount = 0;
    }
    m_state.bypassRetryTimer.cancel();
    m_state.bypassRetryTimer
        = Clock::instance().singleShot(delayFor, [this, source] { spawn(reconcileTunBypass(source), QStringLiteral("bypass reconcile")); });
}

bool TunBypassUpkeep::isStale(const Captured& captured, const QString& source, const QString& stage)
{
    const bool lifecycleCurrent = m_host.activeConnectionTeardowns() == 0 && captured.lifecycle == m_host.connectionLifecycleGeneration();
    const bool running = m_host.isRunning();
    const bool baselineCurrent = m_state.appliedBypass == captured.baseline;
    const bool fresh = running && baselineCurrent && m_state.tunSessionGeneration == captured.generation && lifecycleCurrent;
    if (fresh)
        return false;
    appLog(prefix(source) + QStringLiteral("stale result at ") + stage + QStringLiteral("; ignoring without reconnect (running=")
        + boolText(running) + QStringLiteral(", baseline_current=") + boolText(baselineCurrent) + QStringLiteral(", session_generation=")
        + QString::number(captured.generation) + QStringLiteral("->") + QString::number(m_state.tunSessionGeneration)
        + QStringLiteral(", connection_epoch_current=") + boolText(lifecycleCurrent) + QLatin1Char(')'));
    if (running && lifecycleCurrent)
        scheduleBypassRetry(source);
    return true;
}

QCoro::Task<void> TunBypassUpkeep::reconcileTunBypass(QString source, bool lockHeld)
{
    if (!m_host.isRunning() || !m_host.currentNode() || !m_state.appliedBypass || !m_state.tunLifecycleGeneration)
        co_return;
    const Captured captured { m_state.appliedBypass, m_state.tunSessionGeneration, m_state.tunLifecycleGeneration };
    if (isStale(captured, source, QStringLiteral("start")))
        co_return;

    bool acquired = false;
    std::exception_ptr failure;
    try {
        co_await reconcileBody(source, lockHeld, captured, &acquired);
    } catch (...) {
        failure = std::current_exception();
    }
    if (acquired)
        m_host.releaseConnectionLock();
    if (failure) {
        appLog(kTunBypassUpkeepLog + QStringLiteral("Bypass reconcile threw: ") + systemNetErrorText(failure));
        if (!isStale(captured, source, QStringLiteral("exception handling")))
            scheduleBypassRetry(source, true);
    }
}

QCoro::Task<void> TunBypassUpkeep::reconcileBody(QString source, bool lockHeld, Captured captured, bool* acquired)
{
    QStringList nodeList = co_await m_addresses.nodeBypassIps(*m_host.currentNode());
    if (const auto laneServer = m_host.laneSplitNodeServer())
        nodeList << *laneServer;
    nodeList += m_host.laneBypassAddresses();
    if (isStale(captured, source, QStringLiteral("node-IP resolve")))
        co_return;
    const ControlPlaneBypassResult control = co_await m_addresses.resolveControlPlaneBypass();
    if (isStale(captured, source, QStringLiteral("control-plane resolve")))
        co_return;
    const QStringList dns = m_addresses.dnsBypassIps();

    AddressSet newNode;
    addAddresses(newNode, nodeList);
    addAddresses(newNode, m_state.nodeBypass.value_or(AddressSet()));
    AddressSet newControl;
    addAddresses(newControl, control.ips);
    if (!control.complete) {
        addAddresses(newControl, m_state.controlPlaneBypass.value_or(AddressSet()));
        appLog(prefix(source) + QStringLiteral("control-plane DNS was incomplete; retaining the last applied control-plane routes"));
    }
    QStringList candidates = newNode + newControl + dns;
    if (m_state.latencyBypassExtras)
        candidates += *m_state.latencyBypassExtras;
    AddressSet proposed;
    addAddresses(proposed, filterBypassIps(candidates, QStringLiteral("bypass reconcile (") + source + QLatin1Char(')')));

    const AddressSet& baseline = *captured.baseline;
    QStringList add, remove;
    for (const QString& ip : std::as_const(proposed)) {
        if (!baseline.contains(ip))
            add << ip;
    }
    for (const QString& ip : baseline) {
        if (!proposed.contains(ip))
            remove << ip;
    }
    // What a reconcile that changed nothing, or whose change the core confirmed, keeps.
    const auto keepSources = [this, &newNode, &newControl] {
        m_state.nodeBypass = newNode;
        m_state.controlPlaneBypass = newControl;
        m_state.bypassRetryCount = 0;
    };
    if (add.isEmpty() && remove.isEmpty()) {
        keepSources();
        appLog(prefix(source) + QStringLiteral("no bypass changes (baseline=") + QString::number(baseline.size()) + QStringLiteral(", new=")
            + QString::number(proposed.size()) + QStringLiteral(", diff=0)"));
        co_return;
    }
    appLog(prefix(source) + QString::number(add.size()) + QStringLiteral(" add / ") + QString::number(remove.size())
        + QStringLiteral(" remove detected — add=") + listText(add) + QStringLiteral(" remove=") + listText(remove));

    if (!lockHeld) {
        co_await m_host.acquireConnectionLock();
        *acquired = true;
        if (isStale(captured, source, QStringLiteral("connection-lock acquisition")))
            co_return;
    }

    const QStringList sortedProposed = sortedCopy(proposed);
    const std::function<QCoro::Task<bool>()> apply = [this, sortedProposed, source]() -> QCoro::Task<bool> {
        const int code = co_await m_bindings.updateNativeTunBypass(sortedProposed);
        if (code == 0)
            co_return true;
        const bool mayHaveMutated = code != -1 && code != -2 && code != -3;
        appLog(prefix(source) + QStringLiteral("live FFI apply returned ") + QString::number(code) + QStringLiteral(" (may_have_mutated=")
            + boolText(mayHaveMutated) + QLatin1Char(')'));
        co_return false;
    };
    const std::function<void(const QString&, const std::exception&)> onError = [source](const QString& stage, const std::exception& error) {
        appLog(prefix(source) + stage + QStringLiteral(" threw ") + systemNetErrorType(error));
    };
    const std::function<bool()> ownerEnded = [] { return false; };
    const TunBypassMutationOutcome outcome = co_await runBypassMutation(apply, onError, ownerEnded);

    switch (outcome) {
    case TunBypassMutationOutcome::applied:
        if (isStale(captured, source, QStringLiteral("live update")))
            co_return;
        m_state.appliedBypass = std::make_shared<const AddressSet>(proposed);
        keepSources();
        appLog(prefix(source) + QStringLiteral("live update applied add=") + QString::number(add.size()) + QStringLiteral(" remove=")
            + QString::number(remove.size()) + QStringLiteral("; no reconnect needed"));
        break;
    case TunBypassMutationOutcome::rejectedAndRestored:
        if (isStale(captured, source, QStringLiteral("live update failure")))
            co_return;
        Breadcrumbs::instance().recordError(QStringLiteral("tun_bypass_rollback_unconfirmed"));
        appLog(prefix(source)
            + QStringLiteral("live update failed, keeping the last confirmed bypass set (active tunnel preserved); scheduling a bounded "
                             "zero-disruption retry"));
        scheduleBypassRetry(source, true);
        break;
    case TunBypassMutationOutcome::ownerSessionEnded:
        // Only where a platform service owns the routes; the core owns them here.
        break;
    }
}

void TunBypassUpkeep::markLaneSwapBypassPending(const ServerNode& node, const QString& reason)
{
    if (m_state.laneSwapBypassPending.contains(node.server()))
        return;
    m_state.laneSwapBypassPending << node.server();
    m_host.recordLaneDiagnostic(QStringLiteral("lane_swap_bypass_pending"),
        Json { { "reason", reason.toStdString() }, { "address", node.server().toStdString() } });
}
