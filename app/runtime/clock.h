#pragma once

// Every "now", delay, timer and periodic job of the application goes through Clock, so
// tests can swap in VirtualClock and run minutes of back-offs in microseconds.
//
// Threads: main thread only. Callbacks run on the main thread, never re-entrantly from
// inside singleShot()/periodic().

#include "app/runtime/future.h"

#include <QDateTime>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

using Duration = std::chrono::milliseconds;

// Cancels its timer on cancel(); letting the handle go does not cancel.
class TimerHandle {
public:
    struct State {
        bool active = true;
        std::function<void()> cancelHook;
    };

    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    void cancel();
    bool isActive() const { return m_state && m_state->active; }

private:
    std::shared_ptr<State> m_state;
};

class Clock {
public:
    virtual ~Clock() = default;

    // Wall time, UTC.
    virtual QDateTime wallNow() const = 0;
    qint64 wallNowMs() const { return wallNow().toMSecsSinceEpoch(); }
    // Wall time in microseconds since the Unix epoch, for the records that show them.
    virtual qint64 wallNowMicros() const { return wallNowMs() * 1000; }

    // Monotonic time from an arbitrary origin; only differences mean anything.
    virtual Duration monotonicNow() const = 0;

    virtual TimerHandle singleShot(Duration after, std::function<void()> fn) = 0;
    virtual TimerHandle periodic(Duration every, std::function<void()> fn) = 0;

    // As above, skipped once context is destroyed.
    virtual TimerHandle singleShot(Duration after, QObject* context, std::function<void()> fn);
    virtual TimerHandle periodic(Duration every, QObject* context, std::function<void()> fn);

    // The process clock: the system clock unless a test installed another.
    static Clock& instance();
    // Installs clock as the process clock (nullptr restores the system clock). For tests.
    static void setInstance(Clock* clock);
};

// A Future that becomes ready after `after` on the process clock.
Future<void> delay(Duration after);
Future<void> delay(Clock& clock, Duration after);

// The clock backed by Qt timers and the system's clocks. Single-shot timers without a
// context share one Qt timer on the application's thread (TimerQueue), so starting and
// cancelling a time-out is cheap; periodic timers and timers with a context have their own.
class SystemClock final : public Clock {
public:
    QDateTime wallNow() const override;
    qint64 wallNowMicros() const override;
    Duration monotonicNow() const override;
    TimerHandle singleShot(Duration after, std::function<void()> fn) override;
    TimerHandle periodic(Duration every, std::function<void()> fn) override;
    // The timer is a child of context, so it goes when context goes.
    TimerHandle singleShot(Duration after, QObject* context, std::function<void()> fn) override;
    TimerHandle periodic(Duration every, QObject* context, std::function<void()> fn) override;
};
