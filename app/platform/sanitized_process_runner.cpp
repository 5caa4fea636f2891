#include "app/platform/sanitized_process_runner.h"

#include "app/platform/sanitized_environment.h"

SanitizedProcessRunner::SanitizedProcessRunner(ProcessLauncher& launcher)
    : m_launcher(launcher)
{
}

SanitizedProcessRunner& SanitizedProcessRunner::instance()
{
    static SanitizedProcessRunner runner;
    return runner;
}

Future<ProcessOutput> SanitizedProcessRunner::run(
    const QString& program, const QStringList& arguments, const QMap<QString, QString>& extras)
{
    return m_launcher.start(ProcessCommand { program, arguments, sanitizedEnvironment(extras) })->finished();
}
