#pragma once

// Runs a program with an argument list (never through a shell) and the sanitized
// environment, for at most a time limit: a program still running at the limit is killed,
// and its end is awaited before the answer, so nothing is left behind.
//
// Threads: main thread.

#include "app/platform/process_output.h"
#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QMap>
#include <QString>
#include <QStringList>

class ProcessLauncher;

struct LimitedProcessRun {
    enum class Outcome { finished, startFailed, timedOut };

    Outcome outcome = Outcome::finished;
    ProcessOutput output; // what the program wrote; complete when it finished
    QString startError; // why it could not start
};

QCoro::Task<LimitedProcessRun> runWithTimeLimit(ProcessLauncher& launcher, QString program, QStringList arguments,
    QMap<QString, QString> extraEnvironment, Duration limit, Clock& clock);
