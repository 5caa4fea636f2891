#pragma once

// One running child program. finished() completes once the program has exited and both of
// its output streams are drained; it fails with a ProcessError (code kStartFailed) when the
// program could not be started.
//
// Threads: main thread only. finished() resumes its waiters from the event loop.

#include "app/platform/process_output.h"
#include "app/runtime/future.h"

class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    virtual Future<ProcessOutput> finished() const = 0;
    virtual bool hasFinished() const = 0;
    // SIGTERM, and SIGKILL for kill(); errors (a program already gone) are ignored.
    virtual void terminate() = 0;
    virtual void kill() = 0;
};
