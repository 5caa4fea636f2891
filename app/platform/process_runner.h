#pragma once

// Runs a child program and waits for it to end. The child's environment is the
// application's without TARNWELL_CORED_HMAC_SECRET, so no child learns the local traffic
// daemon's key. No time limit of its own.
//
// Threads: main thread; the Future completes on the main thread.

#include "app/runtime/future.h"

#include <QString>
#include <QStringList>

struct ProcessResult {
    int exitCode = 0;
    QString standardOutput;
    QString standardError;
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;

    // Fails when the program cannot be started.
    virtual Future<ProcessResult> run(const QString& program, const QStringList& arguments) = 0;
};
