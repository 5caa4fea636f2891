#pragma once

// Time-outs stop the wait, not the work: the operation keeps running and its Future
// still completes. Callers that must wait for a retained operation later keep the
// Future they passed in.

#include "app/runtime/app_error.h"
#include "app/runtime/clock.h"
#include "app/runtime/spawn.h"

template <typename T> Future<T> withTimeout(Future<T> op, Duration limit, Clock& clock = Clock::instance())
{
    if (op.isReady())
        return op;
    Completer<T> race;
    TimerHandle timer = clock.singleShot(limit, [race]() mutable { race.fail(std::make_exception_ptr(TimeoutError())); });
    op.onReadyWith([race, timer](const Future<T>& done) mutable {
        timer.cancel();
        forwardOutcome(done, race);
    });
    return race.future();
}

template <typename T> Future<T> withTimeout(QCoro::Task<T> op, Duration limit, Clock& clock = Clock::instance())
{
    return withTimeout(toFuture(std::move(op)), limit, clock);
}
