#pragma once

// The drain both telemetry paths run before an account boundary: within a budget, wait out a
// run in progress, run one more, and ask whether everything went; a run that fails or
// outlasts the budget ends the drain with false. Between unfinished checks it pauses 25 ms,
// so a path that cannot deliver does not spin the event loop.
//
// Threads: main thread.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class BoundedDrain {
public:
    struct Steps {
        std::function<bool()> running; // a run is in progress
        std::function<Future<void>()> run; // one run
        std::function<Future<bool>(Duration deadline)> drained; // on the monotonic clock
    };

    // alive: the owner's guard; once it expires the drain answers false.
    static Future<bool> run(Duration budget, Steps steps, std::weak_ptr<bool> alive);

private:
    static QCoro::Task<bool> drain(Duration budget, Steps steps, std::weak_ptr<bool> alive);
};
