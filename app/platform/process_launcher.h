#pragma once

// Starts child programs directly (no shell), with an argument list and exactly the
// environment given. The system launcher keeps a child's handle alive until it exits, so
// dropping the returned pointer never kills a running program.
//
// Threads: main thread only.

#include "app/platform/child_process.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

struct ProcessCommand {
    QString program;
    QStringList arguments;
    QProcessEnvironment environment;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    // Never throws: a start that fails shows in the child's finished().
    virtual std::shared_ptr<ChildProcess> start(const ProcessCommand& entry) = 0;

    // The launcher of the machine this build runs on.
    static ProcessLauncher& system();
};
