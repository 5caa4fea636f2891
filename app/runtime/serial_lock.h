#pragma once

// Runs asynchronous operations strictly one after another, in call order, and counts the
// ones queued or running. Each caller gets its own operation's result or failure; a failure
// never blocks the next operation in the chain.
//
// Threads: main thread only. pending() drops before the operation's caller resumes.

#include "app/runtime/future.h"
#include "app/runtime/spawn.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class SerialLock {
public:
    SerialLock() = default;
    SerialLock(const SerialLock&) = delete;
    SerialLock& operator=(const SerialLock&) = delete;

    template <typename T> Future<T> run(std::function<QCoro::Task<T>()> operation)
    {
        // The operation (a lambda coroutine's captures included) lives until its task ends.
        auto kept = std::make_shared<std::function<QCoro::Task<T>()>>(std::move(operation));
        return chain<T>([kept] { return toFuture((*kept)()); });
    }

    template <typename T> Future<T> run(std::function<Future<T>()> operation)
    {
        auto kept = std::make_shared<std::function<Future<T>()>>(std::move(operation));
        return chain<T>([kept] {
            try {
                return (*kept)();
            } catch (...) {
                return Future<T>::failed(std::current_exception());
            }
        });
    }

    // Operations queued or running.
    int pending() const { return *m_counter; }
    bool idle() const { return *m_counter == 0; }
    // Ready once every operation queued so far has ended.
    Future<void> tail() const { return m_tail; }

private:
    template <typename T> Future<T> chain(std::function<Future<T>()> start)
    {
        ++*m_counter;
        Completer<T> result;
        Completer<void> finished;
        Future<void> previous = m_tail;
        m_tail = finished.future();
        auto pending = m_counter;
        previous.onReady([start = std::move(start), result, finished, pending]() mutable {
            Future<T> outcome = start();
            // start (and the operation it holds) lives until the outcome is known.
            outcome.onReady([start, outcome, result, finished, pending]() mutable {
                --*pending;
                finished.complete(); // the chain swallows the failure; the caller gets it below
                forwardOutcome(outcome, result);
            });
        });
        return result.future();
    }

    // Shared with the chain's callbacks, which may outlive a moved-from caller's frame.
    std::shared_ptr<int> m_counter = std::make_shared<int>(0);
    Future<void> m_tail = Future<void>::ready();
};
