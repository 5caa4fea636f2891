#pragma once

// Blocking file work that must happen in call order, off the main thread: calls queue here
// and run one after another on a worker, each answering on the main thread as runInWorker
// does. The end of the application waits for the queue to empty (finishAtExit), so work
// handed over in the last moments still reaches the disk; a call after that runs at once on
// the calling thread, since no answer could come back any more. Only plain values may cross
// into a call.
//
// Threads: run() and finishAtExit() on the main thread; the calls on a worker.

#include "app/runtime/worker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class OrderedWorker {
public:
    OrderedWorker() = default;
    OrderedWorker(const OrderedWorker&) = delete;
    OrderedWorker& operator=(const OrderedWorker&) = delete;

    template <typename Fn, typename R = std::invoke_result_t<Fn>> Future<R> run(Fn fn)
    {
        Completer<R> completer;
        if (finished()) {
            detail::settleOutcome(completer, detail::callForOutcome<R>(fn));
            return completer.future();
        }
        enqueue([fn = std::move(fn), completer]() mutable {
            detail::WorkerOutcome<R> outcome = detail::callForOutcome<R>(fn);
            // Posted before the queue can be seen idle: the end of the application waits for
            // this, and only then takes the application away.
            if (QObject* mainThread = QCoreApplication::instance()) {
                QMetaObject::invokeMethod(
                    mainThread,
                    [completer, outcome = std::move(outcome)]() mutable { detail::settleOutcome(completer, std::move(outcome)); },
                    Qt::QueuedConnection);
            }
        });
        return completer.future();
    }

    // Blocks until every call queued so far has run (their answers still come as events).
    void waitUntilIdle()
    {
        std::unique_lock lock(m_queue->mutex);
        m_queue->idle.wait(lock, [this] { return m_queue->calls.empty() && !m_queue->draining; });
    }

    // At the end of the application: waits for the queue, then runs later calls at once.
    void finishAtExit()
    {
        waitUntilIdle();
        std::lock_guard lock(m_queue->mutex);
        m_queue->finished = true;
    }

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<std::function<void()>> calls;
        bool draining = false;
        bool finished = false;
    };

    bool finished() const
    {
        std::lock_guard lock(m_queue->mutex);
        return m_queue->finished;
    }

    void enqueue(std::function<void()> call)
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->calls.push_back(std::move(call));
        if (m_queue->draining)
            return;
        m_queue->draining = true;
        // One worker at a time drains the queue: that is what keeps the calls in order.
        workerPool().start([queue = m_queue] {
            std::unique_lock lock(queue->mutex);
            while (!queue->calls.empty()) {
                std::function<void()> next = std::move(queue->calls.front());
                queue->calls.pop_front();
                lock.unlock();
                next();
                next = nullptr; // its captures go before the queue is seen idle
                lock.lock();
            }
            queue->draining = false;
            queue->idle.notify_all();
        });
    }

    // Shared with the draining worker.
    std::shared_ptr<Queue> m_queue = std::make_shared<Queue>();
};
