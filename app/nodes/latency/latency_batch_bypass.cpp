/*
 * Widens the TUN bypass around one asynchronous step and narrows it again afterwards. The extra
 * addresses are merged into the core's latencyBatchBypass set, a reconcile applies them, the step
 * runs, and then they are removed and reconciled once more. Overlapping extensions share that set,
 * so each call changes it by union and difference.
 */
#include "app/nodes/latency/latency_batch_bypass.h"

#include "app/core/kiln_core_service.h"
#include "app/log/secure_logger.h"
#include "app/runtime/exception_message.h"
#include "app/runtime/spawn.h"

#include <qcoro/qcorotask.h>

namespace {

// A failing reconcile is logged and swallowed, so it can neither keep the step from running nor
// replace the step's own error.
QCoro::Task<void> reconcile(const LatencyBatchBypassPorts& ports, QString reason, QString failurePrefix)
{
    if (!ports.reconcileTunBypass)
        co_return;
    try {
        co_await ports.reconcileTunBypass(reason);
    } catch (...) {
        appLog(failurePrefix + exceptionMessage(std::current_exception(), QStringLiteral("unknown error")));
    }
}

QCoro::Task<void> extendTask(
    KilnCoreService& core, LatencyBatchBypassPorts ports, QStringList addresses, std::function<Future<void>()> action)
{
    auto& net = core.network;
    QSet<QString> extra;
    if (core.connection.tunnelMode == TunnelMode::tun && net.nativeTunActive && net.tunBypassSet) {
        const QStringList allowed = ports.filterBypassIps ? ports.filterBypassIps(addresses, QStringLiteral("latency-batch")) : addresses;
        // Addresses the baseline already covers are left out: with baseline {A} and allowed {A,
        // B}, only B is extra.
        extra = QSet<QString>(allowed.begin(), allowed.end()) - *net.tunBypassSet;
    }
    // Nothing to add, so the step runs without touching the set or reconciling.
    if (extra.isEmpty()) {
        co_await action();
        co_return;
    }

    QSet<QString> extras = net.latencyBatchBypass.value_or(QSet<QString>());
    extras.unite(extra);
    net.latencyBatchBypass = extras;
    appLog(QStringLiteral("[KilnCore] latency-batch bypass extension: +%1 IPs (total extras=%2, baseline=%3)")
               .arg(extra.size())
               .arg(extras.size())
               .arg(net.tunBypassSet->size()));
    co_await reconcile(
        ports, QStringLiteral("latency-batch-enter"), QStringLiteral("[KilnCore] latency-batch bypass enter reconcile threw: "));

    // The exception is stored because co_await is not allowed inside a catch block, and the
    // clean-up below has to await a reconcile before the error goes on.
    std::exception_ptr failure;
    try {
        co_await action();
    } catch (...) {
        failure = std::current_exception();
    }

    // Read afresh, since another extension may have changed the set while the action was
    // suspended. If the set holds {A, B} and this call added B, A stays.
    QSet<QString> remaining = net.latencyBatchBypass.value_or(QSet<QString>()) - extra;
    if (remaining.isEmpty())
        net.latencyBatchBypass.reset();
    else
        net.latencyBatchBypass = remaining;
    appLog(QStringLiteral("[KilnCore] latency-batch bypass extension exit: -%1 IPs (remaining extras=%2)")
               .arg(extra.size())
               .arg(remaining.size()));
    co_await reconcile(
        ports, QStringLiteral("latency-batch-exit"), QStringLiteral("[KilnCore] latency-batch bypass exit reconcile threw: "));
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

LatencyBatchBypass::LatencyBatchBypass(KilnCoreService& core, LatencyBatchBypassPorts ports)
    : m_core(core)
    , m_ports(std::move(ports))
{
}

Future<void> LatencyBatchBypass::extend(const QStringList& addresses, std::function<Future<void>()> action)
{
    return toFuture(extendTask(m_core, m_ports, addresses, std::move(action)));
}
