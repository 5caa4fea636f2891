#include "app/runtime/virtual_clock.h"

#include <QCoreApplication>

namespace {

void deliverPostedEvents()
{
    if (QCoreApplication::instance())
        QCoreApplication::sendPostedEvents();
}

} // namespace

VirtualClock::VirtualClock()
    : m_wallOrigin(QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC))
{
}

VirtualClock::~VirtualClock()
{
    // Handles may outlive the clock; their cancel must not reach back into it.
    for (auto& [key, entry] : m_timers) {
        entry.state->active = false;
        entry.state->cancelHook = nullptr;
    }
}

QDateTime VirtualClock::wallNow() const
{
    return m_wallOrigin.addMSecs(m_now.count());
}

void VirtualClock::setWallTime(const QDateTime& utc, int extraMicros)
{
    m_wallOrigin = utc.toUTC().addMSecs(-m_now.count());
    m_wallExtraMicros = extraMicros;
}

TimerHandle VirtualClock::singleShot(Duration after, std::function<void()> fn)
{
    return schedule(after, Duration(0), std::move(fn));
}

TimerHandle VirtualClock::periodic(Duration every, std::function<void()> fn)
{
    return schedule(every, std::max(every, Duration(1)), std::move(fn));
}

TimerHandle VirtualClock::schedule(Duration after, Duration every, std::function<void()> fn)
{
    auto state = std::make_shared<TimerHandle::State>();
    const Key key { m_now + std::max(after, Duration(0)), m_sequence++ };
    state->cancelHook = [this, key] { m_timers.erase(key); };
    m_timers.emplace(key, Entry { state, std::move(fn), every });
    return TimerHandle(state);
}

void VirtualClock::advance(Duration by)
{
    const Duration target = m_now + std::max(by, Duration(0));
    deliverPostedEvents();
    while (!m_timers.empty() && m_timers.begin()->first.first <= target) {
        auto node = m_timers.extract(m_timers.begin());
        Entry entry = std::move(node.mapped());
        m_now = node.key().first;
        if (entry.every.count() > 0) {
            // Re-arm before running, so the callback can cancel its own timer.
            const Key next { m_now + entry.every, m_sequence++ };
            entry.state->cancelHook = [this, next] { m_timers.erase(next); };
            m_timers.emplace(next, Entry { entry.state, entry.fn, entry.every });
        } else {
            entry.state->active = false;
            entry.state->cancelHook = nullptr;
        }
        entry.fn();
        deliverPostedEvents();
    }
    m_now = target;
}

bool VirtualClock::advanceToNextTimer()
{
    deliverPostedEvents();
    if (m_timers.empty())
        return false;
    advance(m_timers.begin()->first.first - m_now);
    return true;
}

int VirtualClock::pendingTimers() const
{
    return int(m_timers.size());
}

bool VirtualClock::hasDueTimers() const
{
    return !m_timers.empty() && m_timers.begin()->first.first <= m_now;
}

bool VirtualClock::hasTimerAt(Duration deadline) const
{
    const auto it = m_timers.lower_bound(Key { deadline, 0 });
    return it != m_timers.end() && it->first.first == deadline;
}
