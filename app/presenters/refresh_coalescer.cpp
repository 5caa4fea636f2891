#include "app/presenters/refresh_coalescer.h"

#include "app/runtime/spawn.h"

#include <qcoro/qcorotask.h>

namespace {

// One run: passes while requests keep arriving; a failing pass ends it.
QCoro::Task<void> runPasses(std::shared_ptr<bool> alive, bool* requested, std::function<Future<void>()> action)
{
    while (*alive && *requested) {
        *requested = false;
        const Future<void> pass = action();
        co_await pass;
    }
}

} // namespace

RefreshCoalescer::RefreshCoalescer(std::function<Future<void>()> action)
    : m_action(std::move(action))
{
}

RefreshCoalescer::~RefreshCoalescer()
{
    *m_alive = false;
}

Future<void> RefreshCoalescer::request()
{
    m_requested = true;
    if (m_running)
        return *m_running;
    Completer<void> done;
    m_running = done.future();
    startRun(done);
    return done.future();
}

void RefreshCoalescer::startRun(Completer<void> done)
{
    const Future<void> run = toFuture(runPasses(m_alive, &m_requested, m_action));
    const auto alive = m_alive;
    run.onReady([this, alive, run, done]() mutable {
        if (!*alive) {
            forwardOutcome(run, done);
            return;
        }
        m_running.reset();
        if (!run.hasError()) {
            done.complete();
            return;
        }
        // The waiting callers get the failure once a request made meanwhile has had its run.
        if (!m_requested) {
            done.fail(run.error());
            return;
        }
        const std::exception_ptr failure = run.error();
        request().onReady([done, failure]() mutable { done.fail(failure); });
    });
}
