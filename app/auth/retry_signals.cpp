/*
 * Paces re-checks with two timers. listen() restarts a single-shot cooldown and makes sure a
 * connectivity poll is running, which then goes on until stop(). Signals given to hold() wait in
 * m_pending for the cooldown to end, while the poll calls hand() directly, even during a cooldown.
 */
#include "app/auth/retry_signals.h"

RetrySignals::RetrySignals(Hooks hooks)
    : m_hooks(std::move(hooks))
{
}

RetrySignals::~RetrySignals()
{
    m_cooldown.cancel();
    m_poll.cancel();
}

void RetrySignals::listen()
{
    m_cooldown.cancel();
    m_pending.clear();
    // A network change noted during a check survives a fresh listen(), because only off is changed
    // here.
    if (m_state == State::off)
        m_state = State::listening;
    m_cooldown = m_hooks.clock->singleShot(m_hooks.cooldown, [this] {
        // Both members are cleared before hand() runs, so a listen() made from inside it keeps the
        // new cooldown it starts.
        const QString pending = std::exchange(m_pending, QString());
        m_cooldown = TimerHandle();
        if (!pending.isEmpty() && m_hooks.hand)
            m_hooks.hand(pending);
    });
    watchConnectivity();
}

void RetrySignals::stop()
{
    m_state = State::off;
    m_cooldown.cancel();
    m_pending.clear();
    m_poll.cancel();
    m_lastConnectivity.reset();
}

void RetrySignals::hold(const QString& signal)
{
    if (m_pending != QLatin1String("network_changed"))
        m_pending = signal;
}

void RetrySignals::noteNetworkChangeDuringCheck()
{
    if (live())
        m_state = State::networkChangedDuringCheck;
}

bool RetrySignals::takeNetworkChangeDuringCheck()
{
    if (m_state != State::networkChangedDuringCheck)
        return false;
    m_state = State::listening;
    return true;
}

std::optional<QString> RetrySignals::readConnectivity() const
{
    try {
        QStringList kinds = m_hooks.connectivityKinds();
        // Sorting makes the order of the list irrelevant: "wifi, ethernet" and "ethernet, wifi"
        // both read "ethernet,wifi", so a mere reordering is no change.
        kinds.sort();
        return kinds.join(QLatin1Char(','));
    } catch (...) {
        return std::nullopt; // the platform cannot tell now: no change is seen
    }
}

void RetrySignals::watchConnectivity()
{
    // A running poll keeps its last reading across listen(), so a change since that reading is
    // still noticed.
    if (!m_hooks.connectivityKinds || m_poll.isActive())
        return;
    m_lastConnectivity = readConnectivity();
    m_poll = m_hooks.clock->periodic(m_hooks.poll, [this] {
        if (!live())
            return;
        const std::optional<QString> now = readConnectivity();
        if (!now)
            return;
        if (!m_lastConnectivity) {
            m_lastConnectivity = now;
            return;
        }
        if (*now == *m_lastConnectivity)
            return;
        m_lastConnectivity = now;
        if (m_hooks.hand)
            m_hooks.hand(QStringLiteral("network_changed"));
    });
}
