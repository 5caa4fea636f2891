/*
 * Waits a bounded time for the HTTP set-up and records how it ended, keeping an error from the
 * wait away from the start-up that awaits it.
 */
#include "app/startup/http_overrides_stage.h"

#include "app/runtime/app_error.h"
#include "app/runtime/timeout.h"
#include "app/startup/startup_tracer.h"

QCoro::Task<void> httpOverridesStage(
    Future<void> init, StartupTracer& tracer, Clock& clock, std::function<void(const QString& line)> console)
{
    std::exception_ptr failure;
    try {
        co_await withTimeout(std::move(init), std::chrono::seconds(2), clock);
        // Reached only when the wait did not throw.
        tracer.mark(QStringLiteral("http_overrides.init.ready"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        console(QStringLiteral("[Main] HTTP overrides init error: ") + describeException(failure));
        tracer.mark(QStringLiteral("http_overrides.init.error"), describeException(failure));
    }
}
