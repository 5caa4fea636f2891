#pragma once

// Runs one system program for the proxy code (reg, PowerShell, networksetup): argument list,
// no shell, the sanitized environment plus the caller's extras, and a time limit. Exit code
// 0 answers the output; anything else fails with a ProcessError whose message names the
// description, the exit code and the trimmed outputs.
//
// A program still running at its limit is terminated, terminated again a second later and,
// another second on, killed; the call then fails as timed out without waiting any longer
// (the handle is kept until the program is gone).
//
// Threads: main thread only; timers on the process clock.

#include "app/platform/process_launcher.h"
#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QMap>

class SystemCommandRunner {
public:
    static constexpr Duration kDefaultTimeout = std::chrono::seconds(10);

    explicit SystemCommandRunner(ProcessLauncher& launcher = ProcessLauncher::system());

    QCoro::Task<ProcessOutput> run(QString executable, QStringList arguments, QString description,
        QMap<QString, QString> extraEnvironment = {}, Duration timeout = kDefaultTimeout);

private:
    ProcessLauncher& m_launcher;
};

// Output bytes as text: UTF-8, malformed sequences replaced.
QString decodeCommandOutput(const QByteArray& bytes);
// "stderr=<text>" and "stdout=<text>" of a finished program, each only when its trimmed text
// is not empty: the tail of every failure message about a program.
QStringList commandOutputParts(const ProcessOutput& output);
