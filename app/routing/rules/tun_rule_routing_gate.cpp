/*
 * Holds the core's last answer and refreshes it through one coroutine. The watched signal and
 * refreshIfStale both go through probeNow, which shares a pending future, and runProbe stores the
 * result and reports a change.
 */
#include "app/routing/rules/tun_rule_routing_gate.h"

#include "app/log/secure_logger.h"
#include "app/routing/routing_errors.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"

TunRuleRoutingGate::TunRuleRoutingGate(std::function<Future<bool>()> probe, std::function<void(bool)> onChange, Clock& clock)
    : m_probe(std::move(probe))
    , m_onChange(std::move(onChange))
    , m_clock(clock)
{
}

Future<bool> TunRuleRoutingGate::probeNow()
{
    if (m_inFlight)
        return *m_inFlight;
    Future<bool> probe = toFuture(runProbe());
    // A probe that has already finished is not stored, so m_inFlight is set only for pending ones.
    if (probe.isReady())
        return probe;
    m_inFlight = probe;
    probe.onReady(this, [this, probe] {
        if (m_inFlight && m_inFlight->sameAs(probe))
            m_inFlight.reset();
    });
    return probe;
}

void TunRuleRoutingGate::refreshIfStale()
{
    if (m_inFlight)
        return;
    if (m_lastProbeEnded && m_clock.monotonicNow() - *m_lastProbeEnded < staleAfter)
        return;
    spawn(probeNow(), QStringLiteral("TUN rule routing probe"));
}

QCoro::Task<bool> TunRuleRoutingGate::runProbe()
{
    // The gate may be destroyed while the coroutine is suspended, so no member may be touched
    // after co_await until self has been checked.
    QPointer<TunRuleRoutingGate> self(this);
    bool answer = m_supported;
    try {
        answer = co_await m_probe();
    } catch (...) {
        appLog(QStringLiteral("[TunRuleRouting] capability probe failed: ") + routingErrorText(std::current_exception()));
        if (!self)
            co_return false;
        answer = m_supported;
    }
    if (!self)
        co_return answer;
    // A failed probe gets here too, keeping the previous answer, and refreshIfStale then waits its
    // 15 s as after a success.
    m_lastProbeEnded = m_clock.monotonicNow();
    if (answer != m_supported) {
        m_supported = answer;
        appLog(QStringLiteral("[TunRuleRouting] kernel capability changed: tun_rule_routing_supported=")
            + (answer ? QStringLiteral("true") : QStringLiteral("false")));
        if (m_onChange)
            m_onChange(answer);
    }
    co_return answer;
}
