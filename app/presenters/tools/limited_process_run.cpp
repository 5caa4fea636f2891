#include "app/presenters/tools/limited_process_run.h"

#include "app/platform/process_launcher.h"
#include "app/platform/sanitized_environment.h"
#include "app/runtime/exception_message.h"
#include "app/runtime/timeout.h"

QCoro::Task<LimitedProcessRun> runWithTimeLimit(ProcessLauncher& launcher, QString program, QStringList arguments,
    QMap<QString, QString> extraEnvironment, Duration limit, Clock& clock)
{
    const std::shared_ptr<ChildProcess> child
        = launcher.start(ProcessCommand { program, arguments, sanitizedEnvironment(extraEnvironment) });
    const Future<ProcessOutput> finished = child->finished();
    LimitedProcessRun run;
    try {
        run.output = co_await withTimeout(finished, limit, clock);
        co_return run;
    } catch (const TimeoutError&) {
        run.outcome = LimitedProcessRun::Outcome::timedOut;
    } catch (...) {
        run.outcome = LimitedProcessRun::Outcome::startFailed;
        run.startError = exceptionMessage(std::current_exception(), program + QStringLiteral(" could not be started"));
        co_return run;
    }
    child->kill();
    try {
        run.output = co_await finished;
    } catch (...) {
        // Killed before it ever ran: nothing left to reap.
    }
    co_return run;
}
