#pragma once

// Runs asynchronous actions one at a time, in the order they were queued. An action starts
// once the one before it has finished, successfully or not; the chain itself never fails.

#include "app/runtime/future.h"
#include "app/runtime/spawn.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class WriteChain {
public:
    template <typename T> Future<T> run(std::function<QCoro::Task<T>()> action)
    {
        Completer<T> result;
        Completer<void> finished;
        Future<void> previous = m_tail;
        m_tail = finished.future();
        // The action (and so a lambda coroutine's captures) lives until its task has finished.
        auto kept = std::make_shared<std::function<QCoro::Task<T>()>>(std::move(action));
        previous.onReady([kept, result, finished]() mutable {
            Future<T> outcome = toFuture((*kept)());
            outcome.onReady([kept, outcome, result, finished]() mutable {
                // The caller hears of its own action before the next one starts.
                forwardOutcome(outcome, result);
                finished.complete();
            });
        });
        return result.future();
    }

    bool idle() const { return m_tail.isReady(); }

private:
    Future<void> m_tail = Future<void>::ready();
};
