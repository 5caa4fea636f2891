/*
 * Loops on the monotonic clock until the check says everything went, the budget is spent, or a run
 * throws or times out. After each suspension the owner's guard is looked at before the steps are
 * used again, since their callbacks may reach into an owner that is gone by then.
 */
#include "app/log/bounded_drain.h"

#include "app/runtime/timeout.h"

#include <algorithm>

Future<bool> BoundedDrain::run(Duration budget, Steps steps, std::weak_ptr<bool> alive)
{
    return toFuture(drain(budget, std::move(steps), std::move(alive)));
}

QCoro::Task<bool> BoundedDrain::drain(Duration budget, Steps steps, std::weak_ptr<bool> alive)
{
    Clock& clock = Clock::instance();
    const Duration deadline = clock.monotonicNow() + budget;
    const Duration pause(25);
    while (clock.monotonicNow() < deadline) {
        if (steps.running()) {
            co_await delay(std::min(pause, deadline - clock.monotonicNow()));
            if (alive.expired())
                co_return false;
            continue;
        }
        try {
            co_await withTimeout(steps.run(), deadline - clock.monotonicNow());
        } catch (...) {
            co_return false;
        }
        if (alive.expired())
            co_return false;
        // Another run may have begun while this one was awaited; it is waited out first, so the
        // check does not judge work still in progress.
        if (steps.running())
            continue;
        const bool done = co_await steps.drained(deadline);
        if (alive.expired())
            co_return false;
        if (done)
            co_return true;
        const Duration rest = deadline - clock.monotonicNow();
        if (rest > Duration(0))
            co_await delay(std::min(pause, rest));
        if (alive.expired())
            co_return false;
    }
    co_return false;
}
