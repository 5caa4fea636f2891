#pragma once

// The single-shot timers of SystemClock that have no context object, on one Qt timer armed
// for the earliest deadline. Starting and cancelling a time-out is then a map insert and
// erase; only a deadline earlier than the armed one moves the Qt timer, so a time-out that
// is started and cancelled per request costs the event loop nothing. A cancelled deadline
// leaves the Qt timer where it was: it fires once for nothing and is armed for the next.
//
// Threads: the thread of the application object; queueForThisThread() answers null
// anywhere else (and before the application object exists), and callers then use a QTimer
// of their own. A handle cancelled from another thread keeps its entry until its deadline,
// when it is dropped without running.
//
// Due timers run in deadline order, equal deadlines in the order they were started, never
// inside add(). Each run hands the Qt timer over first, so a callback that spins an event
// loop of its own does not hold back the timers due after it. Timers started while the due
// ones run wait for a later turn of the loop.

#include "app/runtime/clock.h"

#include <QBasicTimer>
#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

class TimerQueue final : public QObject {
public:
    // The queue of the calling thread, or null when the calling thread has none.
    static TimerQueue* queueForThisThread();

    TimerHandle add(Duration after, std::function<void()> fn);

    int pendingCount() const { return int(m_entries.size()); }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    using Time = std::chrono::steady_clock::time_point;
    using Key = std::pair<Time, quint64>; // deadline, starting sequence
    struct Entry {
        std::shared_ptr<TimerHandle::State> state;
        std::function<void()> fn;
    };

    TimerQueue() = default;
    void arm();

    std::map<Key, Entry> m_entries;
    quint64 m_sequence = 0;
    QBasicTimer m_timer;
    Time m_armedFor;
};
