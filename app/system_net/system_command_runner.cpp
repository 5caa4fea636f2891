#include "app/system_net/system_command_runner.h"

#include "app/log/secure_logger.h"
#include "app/platform/process_error.h"
#include "app/platform/sanitized_environment.h"

namespace {

constexpr Duration kTerminateGrace = std::chrono::seconds(1);

QString systemCommandRunnerSecondsText(Duration d)
{
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + QLatin1Char('s');
}

} // namespace

QString decodeCommandOutput(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes);
}

QStringList commandOutputParts(const ProcessOutput& output)
{
    QStringList parts;
    const QString err = decodeCommandOutput(output.standardError).trimmed();
    if (!err.isEmpty())
        parts << QStringLiteral("stderr=") + err;
    const QString out = decodeCommandOutput(output.standardOutput).trimmed();
    if (!out.isEmpty())
        parts << QStringLiteral("stdout=") + out;
    return parts;
}

SystemCommandRunner::SystemCommandRunner(ProcessLauncher& launcher)
    : m_launcher(launcher)
{
}

QCoro::Task<ProcessOutput> SystemCommandRunner::run(
    QString executable, QStringList arguments, QString description, QMap<QString, QString> extras, Duration timeout)
{
    std::shared_ptr<ChildProcess> child = m_launcher.start(ProcessCommand { executable, arguments, sanitizedEnvironment(extras) });

    // Settles with the program's exit, or with the time-out once the last kill has been sent.
    // The timers live in a state of their own: a program that ends under terminate() resumes
    // (and may end) this coroutine from inside a timer callback.
    struct Watch {
        Completer<ProcessOutput> outcome;
        bool timedOut = false;
        std::vector<TimerHandle> timers;
        void cancel()
        {
            for (auto& timer : timers)
                timer.cancel();
        }
    };
    auto watch = std::make_shared<Watch>();
    Future<ProcessOutput> exited = child->finished();
    exited.onReady([exited, watch] { forwardOutcome(exited, watch->outcome); });

    Clock& clock = Clock::instance();
    watch->timers.push_back(clock.singleShot(timeout, [child, watch, executable] {
        if (child->hasFinished())
            return;
        watch->timedOut = true;
        watch->timers.push_back(Clock::instance().singleShot(kTerminateGrace, [child, watch, executable] {
            if (child->hasFinished())
                return;
            watch->timers.push_back(Clock::instance().singleShot(kTerminateGrace, [child, watch, executable] {
                if (child->hasFinished())
                    return;
                appLog(QStringLiteral("[KilnCore] ") + executable + QStringLiteral(" did not exit after kill; retaining operation"));
                watch->outcome.failWith(ProcessError(QString::fromLatin1(ProcessError::kTimedOut), executable, {}, {}));
                child->kill();
            }));
            child->terminate();
        }));
        child->terminate();
    }));

    ProcessOutput output;
    try {
        output = co_await watch->outcome.future();
    } catch (const ProcessError& error) {
        watch->cancel();
        if (error.startFailed())
            throw ProcessError(error.code(), executable, arguments, description + QStringLiteral(" spawn failed: ") + error.message());
        throw ProcessError(error.code(), executable, arguments,
            (description.isEmpty() ? QString() : description + QStringLiteral(", ")) + QStringLiteral("timed out after ")
                + systemCommandRunnerSecondsText(timeout));
    }
    watch->cancel();
    const bool timedOut = watch->timedOut;

    if (!timedOut && output.exitCode == 0 && !output.crashed)
        co_return output;

    QStringList parts;
    if (!description.isEmpty())
        parts << description;
    if (timedOut)
        parts << QStringLiteral("timed out after ") + systemCommandRunnerSecondsText(timeout);
    parts << QStringLiteral("exit=") + QString::number(output.exitCode);
    parts += commandOutputParts(output);
    throw ProcessError(QString::fromLatin1(timedOut ? ProcessError::kTimedOut : ProcessError::kFailed), executable, arguments,
        parts.join(QStringLiteral(", ")));
}
