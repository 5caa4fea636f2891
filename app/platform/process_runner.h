#pragma once

// Runs a program with an argument list, without a shell, and waits for it to end. The
// child's environment is the application's with the caller's extras laid over it and
// without TARNWELL_CORED_HMAC_SECRET, so no child learns the local traffic daemon's key. A
// program that cannot be started fails with ProcessError (code kStartFailed); any exit
// code, non-zero ones included, is the caller's to judge. No time limit of its own.
//
// Threads: main thread; the Future completes on the main thread.

#include "app/platform/process_output.h"
#include "app/runtime/future.h"

#include <QMap>
#include <QString>
#include <QStringList>

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    virtual Future<ProcessOutput> run(const QString& program, const QStringList& arguments, const QMap<QString, QString>& extraEnvironment)
        = 0;
    Future<ProcessOutput> run(const QString& program, const QStringList& arguments) { return run(program, arguments, {}); }
};
