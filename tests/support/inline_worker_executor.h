#pragma once

// Runs "blocking" calls at once on the calling thread, so tests of code that hands work to
// workers keep one thread and a fixed order under virtual time.

#include "app/runtime/worker_executor.h"

class InlineWorkerExecutor final : public WorkerExecutor {
public:
    Future<void> run(std::function<void()> call) override
    {
        ++calls;
        try {
            call();
            return Future<void>::ready();
        } catch (...) {
            return Future<void>::failed(std::current_exception());
        }
    }

    int calls = 0;
};
