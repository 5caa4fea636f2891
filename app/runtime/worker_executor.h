#pragma once

// Where blocking calls run: the worker pool in the application, inline in tests that want
// a fixed order under virtual time. Only plain values may cross into the call.
//
// Threads: run() is called on the main thread; its Future completes there.

#include "app/runtime/future.h"
#include "app/runtime/worker.h"

#include <functional>
#include <memory>

class WorkerExecutor {
public:
    virtual ~WorkerExecutor() = default;
    virtual Future<void> run(std::function<void()> call) = 0;

    // A call that answers a value, through run().
    template <typename Fn, typename R = std::invoke_result_t<Fn>> Future<R> call(Fn fn)
    {
        auto slot = std::make_shared<std::optional<detail::StoredValue<R>>>();
        Future<void> done = run([fn = std::move(fn), slot]() mutable {
            if constexpr (std::is_void_v<R>) {
                fn();
                slot->emplace();
            } else {
                slot->emplace(fn());
            }
        });
        Completer<R> result;
        done.onReady([done, slot, result]() mutable {
            if (done.hasError())
                result.fail(done.error());
            else if constexpr (std::is_void_v<R>)
                result.complete();
            else
                result.complete(std::move(**slot));
        });
        return result.future();
    }

    // The worker pool.
    static WorkerExecutor& pool();
};

class PoolWorkerExecutor final : public WorkerExecutor {
public:
    Future<void> run(std::function<void()> call) override { return runInWorker(std::move(call)); }
};

inline WorkerExecutor& WorkerExecutor::pool()
{
    static PoolWorkerExecutor executor;
    return executor;
}
