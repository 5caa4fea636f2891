#pragma once

// Virtual time for tests: nothing happens until advance(). Due timers run in deadline
// order, and timers with the same deadline in the order they were scheduled. Posted
// events (results of workers, queued calls) are delivered before and after each timer.

#include "app/runtime/clock.h"

#include <map>

class VirtualClock final : public Clock {
public:
    // Wall time starts at 2026-01-01T00:00:00Z unless set.
    VirtualClock();
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    QDateTime wallNow() const override;
    qint64 wallNowMicros() const override { return wallNowMs() * 1000 + m_wallExtraMicros; }
    Duration monotonicNow() const override { return m_now; }
    TimerHandle singleShot(Duration after, std::function<void()> fn) override;
    TimerHandle periodic(Duration every, std::function<void()> fn) override;
    using Clock::periodic;
    using Clock::singleShot;

    // extraMicros (0 to 999) lies below the milliseconds of utc.
    void setWallTime(const QDateTime& utc, int extraMicros = 0);

    // Moves time forward by `by`, running every timer that falls due on the way.
    void advance(Duration by);
    // Runs timers due now (a zero-length advance).
    void runDue() { advance(Duration(0)); }
    // Moves time to the earliest timer's deadline and runs what falls due there, so that a test
    // sees each jittered run at its own moment; false when no timer is left.
    bool advanceToNextTimer();

    int pendingTimers() const;
    // Whether a timer is due at the current time (one scheduled with no delay, say).
    bool hasDueTimers() const;
    // Whether a timer falls due exactly at deadline: a test's sign that an operation has
    // reached the wait that arms it.
    bool hasTimerAt(Duration deadline) const;

private:
    struct Entry {
        std::shared_ptr<TimerHandle::State> state;
        std::function<void()> fn;
        Duration every { 0 };
    };
    using Key = std::pair<Duration, quint64>; // deadline, scheduling sequence

    TimerHandle schedule(Duration after, Duration every, std::function<void()> fn);

    Duration m_now { 0 };
    QDateTime m_wallOrigin;
    int m_wallExtraMicros = 0;
    quint64 m_sequence = 0;
    std::map<Key, Entry> m_timers;
};

// Installs a VirtualClock as the process clock for a scope.
class ScopedVirtualClock {
public:
    ScopedVirtualClock() { Clock::setInstance(&clock); }
    ~ScopedVirtualClock() { Clock::setInstance(nullptr); }
    ScopedVirtualClock(const ScopedVirtualClock&) = delete;
    ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;

    VirtualClock clock;
};
