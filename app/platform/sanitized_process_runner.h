#pragma once

// The production ProcessRunner: starts the program through a launcher (the system's by
// default) with the sanitized environment.
//
// Threads: main thread only.

#include "app/platform/process_launcher.h"
#include "app/platform/process_runner.h"

class SanitizedProcessRunner final : public ProcessRunner {
public:
    explicit SanitizedProcessRunner(ProcessLauncher& launcher = ProcessLauncher::system());
    using ProcessRunner::run;
    Future<ProcessOutput> run(
        const QString& program, const QStringList& arguments, const QMap<QString, QString>& extraEnvironment) override;

    static SanitizedProcessRunner& instance();

private:
    ProcessLauncher& m_launcher;
};
