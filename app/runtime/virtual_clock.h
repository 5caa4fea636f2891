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
    Duration monotonicNow() const override { return m_now; }
    TimerHandle singleShot(Duration after, std::function<void()> fn) override;
    TimerHandle periodic(Duration every, std::function<void()> fn) override;
    using Clock::periodic;
    using Clock::singleShot;

    void setWallTime(const QDateTime& utc);

    // Moves time forward by `by`, running every timer that falls due on the way.
    void advance(Duration by);
    // Runs timers due now (a zero-length advance).
    void runDue() { advance(Duration(0)); }

    int pendingTimers() const;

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
