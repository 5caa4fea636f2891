#pragma once

// A single-flight slot that stays occupied until its operation really ends, also when
// every caller stopped waiting. A non-empty slot is how later operations learn that
// native work (a stop that outlived its 5 s wait) is still pending.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <functional>
#include <optional>

template <typename T> class RetainedOperation {
public:
    // Joins the operation in flight, or starts operation(). An exception thrown while
    // starting becomes the error of the returned Future.
    Future<T> run(const std::function<Future<T>()>& operation)
    {
        if (m_inFlight)
            return *m_inFlight;
        Completer<T> completer;
        Future<T> future = completer.future();
        m_inFlight = future;
        Future<T> started;
        try {
            started = operation();
        } catch (...) {
            started = Future<T>::failed(std::current_exception());
        }
        std::weak_ptr<int> alive = m_lifetime;
        future.onReady([this, alive, future] {
            if (!alive.expired() && m_inFlight && m_inFlight->sameAs(future))
                m_inFlight.reset();
        });
        forwardOutcome(started, completer);
        return future;
    }

    bool isRunning() const { return m_inFlight.has_value(); }
    std::optional<Future<T>> current() const { return m_inFlight; }

private:
    std::optional<Future<T>> m_inFlight;
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};
