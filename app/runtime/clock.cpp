#include "app/runtime/clock.h"

#include "app/runtime/timer_queue.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>

void TimerHandle::cancel()
{
    if (!m_state || !m_state->active)
        return;
    m_state->active = false;
    if (auto hook = std::move(m_state->cancelHook))
        hook();
}

namespace {

Clock* g_override = nullptr;

std::function<void()> guarded(QObject* context, std::function<void()> fn)
{
    QPointer<QObject> guard(context);
    return [guard, fn = std::move(fn)] {
        if (guard)
            fn();
    };
}

} // namespace

TimerHandle Clock::singleShot(Duration after, QObject* context, std::function<void()> fn)
{
    return singleShot(after, guarded(context, std::move(fn)));
}

TimerHandle Clock::periodic(Duration every, QObject* context, std::function<void()> fn)
{
    return periodic(every, guarded(context, std::move(fn)));
}

Clock& Clock::instance()
{
    static SystemClock system;
    return g_override ? *g_override : system;
}

void Clock::setInstance(Clock* clock)
{
    g_override = clock;
}

Future<void> delay(Duration after)
{
    return delay(Clock::instance(), after);
}

Future<void> delay(Clock& clock, Duration after)
{
    Completer<void> done;
    clock.singleShot(after, [done]() mutable { done.complete(); });
    return done.future();
}

QDateTime SystemClock::wallNow() const
{
    return QDateTime::currentDateTimeUtc();
}

qint64 SystemClock::wallNowMicros() const
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
}

Duration SystemClock::monotonicNow() const
{
    static QElapsedTimer origin = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return Duration(origin.elapsed());
}

namespace {

TimerHandle startQtTimer(Duration interval, bool repeat, std::function<void()> fn, QObject* context = nullptr)
{
    auto state = std::make_shared<TimerHandle::State>();
    auto* timer = new QTimer(context);
    if (context) {
        QObject::connect(timer, &QObject::destroyed, [state] {
            state->active = false;
            state->cancelHook = nullptr;
        });
    }
    timer->setSingleShot(!repeat);
    timer->setTimerType(Qt::PreciseTimer);
    QPointer<QTimer> weak(timer);
    // Set while a periodic timer runs its function: a cancel from in there must not delete
    // the timer under its own signal.
    auto firing = std::make_shared<bool>(false);
    state->cancelHook = [weak, firing] {
        if (!weak)
            return;
        // A deferred delete would cost an event-loop wake-up per cancelled time-out.
        if (*firing || weak->thread() != QThread::currentThread())
            weak->deleteLater();
        else
            delete weak.data();
    };
    QObject::connect(timer, &QTimer::timeout, timer, [state, timer, repeat, firing, fn = std::move(fn)] {
        if (!state->active)
            return;
        if (!repeat) {
            state->active = false;
            state->cancelHook = nullptr;
            timer->deleteLater();
            fn();
            return;
        }
        // A local copy: fn may delete the timer (and this lambda) through its context.
        const std::shared_ptr<bool> flag = firing;
        *flag = true;
        try {
            fn();
        } catch (...) {
            *flag = false;
            throw;
        }
        *flag = false;
    });
    timer->start(std::max<qint64>(0, interval.count()));
    return TimerHandle(state);
}

} // namespace

TimerHandle SystemClock::singleShot(Duration after, std::function<void()> fn)
{
    if (TimerQueue* queue = TimerQueue::queueForThisThread())
        return queue->add(after, std::move(fn));
    return startQtTimer(after, false, std::move(fn));
}

TimerHandle SystemClock::periodic(Duration every, std::function<void()> fn)
{
    return startQtTimer(every, true, std::move(fn));
}

TimerHandle SystemClock::singleShot(Duration after, QObject* context, std::function<void()> fn)
{
    return context ? startQtTimer(after, false, std::move(fn), context) : TimerHandle();
}

TimerHandle SystemClock::periodic(Duration every, QObject* context, std::function<void()> fn)
{
    return context ? startQtTimer(every, true, std::move(fn), context) : TimerHandle();
}
