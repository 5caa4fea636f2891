#pragma once

// Runs a program with an argument list and the sanitized environment, without a shell, and
// waits for it: the small runner the system proxy code and the start-up share. A program
// that cannot be started fails with ProcessError (code kStartFailed); any exit code,
// non-zero ones included, is the caller's to judge.
//
// Threads: main thread only.

#include "app/platform/process_launcher.h"

#include <QMap>

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    virtual Future<ProcessOutput> run(const QString& program, const QStringList& arguments, const QMap<QString, QString>& extraEnvironment)
        = 0;
    Future<ProcessOutput> run(const QString& program, const QStringList& arguments) { return run(program, arguments, {}); }
};

// The runner over a launcher (the system's by default).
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
