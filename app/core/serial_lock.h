#pragma once

// Runs asynchronous operations strictly one after another. Each operation's own Future
// carries its result or error; a failure never blocks the operations queued after it.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <functional>

class SerialLock {
public:
    template <typename T> Future<T> run(std::function<Future<T>()> operation)
    {
        ++m_pending;
        Completer<T> result;
        Completer<void> nextTail;
        Future<void> previous = m_tail;
        m_tail = nextTail.future();
        previous.onReady([this, operation = std::move(operation), result, nextTail]() mutable {
            Future<T> op;
            try {
                op = operation();
            } catch (...) {
                op = Future<T>::failed(std::current_exception());
            }
            op.onReady([this, op, result, nextTail]() mutable {
                --m_pending;
                nextTail.complete(); // the chain swallows the error; the caller gets it below
                forwardOutcome(op, result);
            });
        });
        return result.future();
    }

    // Completes when everything queued so far has ended.
    Future<void> tail() const { return m_tail; }
    // Queued or running operations: above zero means desktop network work is in progress.
    int pending() const { return m_pending; }

private:
    Future<void> m_tail = Future<void>::ready();
    int m_pending = 0;
};
