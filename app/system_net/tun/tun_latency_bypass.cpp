#include "app/system_net/tun/tun_latency_bypass.h"

#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"
#include "app/system_net/tun/tun_bypass_filters.h"

TunLatencyBypass::TunLatencyBypass(TunSessionState& state, TunSessionHost& host, TunBypassUpkeep& upkeep)
    : m_state(state)
    , m_host(host)
    , m_upkeep(upkeep)
{
}

Future<void> TunLatencyBypass::extendBypassForLatencyBatch(const QStringList& addresses, std::function<Future<void>()> step)
{
    return toFuture(extendTask(addresses, std::move(step)));
}

QCoro::Task<void> TunLatencyBypass::extendTask(QStringList addresses, std::function<Future<void>()> step)
{
    AddressSet extra;
    if (m_host.activeMode() == TunnelMode::tun && m_state.tunActive && m_state.appliedBypass) {
        for (const QString& address : TunBypassFilters::filterBypassIps(addresses, QStringLiteral("latency-batch")))
            if (!m_state.appliedBypass->contains(address))
                addAddresses(extra, { address });
    }
    if (extra.isEmpty()) {
        const Future<void> running = step();
        co_await running;
        co_return;
    }

    AddressSet extras = m_state.latencyBypassExtras.value_or(AddressSet());
    addAddresses(extras, extra);
    m_state.latencyBypassExtras = extras;
    appLog(QStringLiteral("[KilnCore] latency-batch bypass extension: +%1 IPs (total extras=%2, baseline=%3)")
               .arg(extra.size())
               .arg(extras.size())
               .arg(m_state.appliedBypass->size()));
    // The reconcile never fails: it keeps the last confirmed list and retries on its own.
    QCoro::Task<void> entering = m_upkeep.reconcileTunBypass(QStringLiteral("latency-batch-enter"));
    co_await std::move(entering);

    std::exception_ptr failure;
    try {
        const Future<void> running = step();
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }

    AddressSet remaining;
    for (const QString& address : m_state.latencyBypassExtras.value_or(AddressSet()))
        if (!extra.contains(address))
            remaining.append(address);
    if (remaining.isEmpty())
        m_state.latencyBypassExtras.reset();
    else
        m_state.latencyBypassExtras = remaining;
    appLog(QStringLiteral("[KilnCore] latency-batch bypass extension exit: -%1 IPs (remaining extras=%2)")
               .arg(extra.size())
               .arg(remaining.size()));
    QCoro::Task<void> leaving = m_upkeep.reconcileTunBypass(QStringLiteral("latency-batch-exit"));
    co_await std::move(leaving);
    if (failure)
        std::rethrow_exception(failure);
}
