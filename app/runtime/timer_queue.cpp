#include "app/runtime/timer_queue.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>
#include <climits>

TimerQueue* TimerQueue::queueForThisThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || app->thread() != QThread::currentThread())
        return nullptr;
    // One queue per application object. Never deleted: the functions of timers still pending
    // at the end are kept, as their QTimers were, and not destroyed while the application
    // object is taken down.
    static QPointer<QCoreApplication> owner;
    static TimerQueue* queue = nullptr;
    if (owner != app) {
        owner = app;
        queue = new TimerQueue;
    }
    return queue;
}

TimerHandle TimerQueue::add(Duration after, std::function<void()> fn)
{
    const Time now = std::chrono::steady_clock::now();
    // A deadline past the clock's range (a length read from a reply, say) saturates.
    const bool beyondRange = after >= std::chrono::duration_cast<Duration>(Time::max() - now);
    const Key key { beyondRange ? Time::max() : now + std::max(after, Duration(0)), m_sequence++ };
    auto state = std::make_shared<TimerHandle::State>();
    const auto entry = m_entries.emplace(key, Entry { state, std::move(fn) }).first;
    state->cancelHook = [this, entry] {
        if (QThread::currentThread() == thread())
            m_entries.extract(entry); // the entry's function goes once the map is consistent again
    };
    arm();
    return TimerHandle(state);
}

void TimerQueue::arm()
{
    if (m_entries.empty())
        return;
    const Time next = m_entries.begin()->first.first;
    if (m_timer.isActive() && m_armedFor <= next)
        return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    m_timer.start(int(std::clamp<qint64>(left.count(), 0, INT_MAX)), Qt::PreciseTimer, this);
    m_armedFor = next;
}

void TimerQueue::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_timer.stop();
    const Time now = std::chrono::steady_clock::now();
    const quint64 startedBefore = m_sequence;
    while (!m_entries.empty()) {
        const Key key = m_entries.begin()->first;
        if (key.first > now || key.second >= startedBefore)
            break;
        Entry entry = std::move(m_entries.extract(m_entries.begin()).mapped());
        entry.state->cancelHook = nullptr;
        if (!entry.state->active)
            continue; // cancelled from another thread
        entry.state->active = false;
        // Armed again before the call, under a new timer id: Qt does not deliver a timer that
        // is still inside its own event, and the call may spin a loop.
        arm();
        entry.fn();
    }
    arm();
}
