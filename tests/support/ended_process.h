#pragma once

// The id of a process that ran and has ended, as a writer killed inside its write leaves one
// behind: a child that exits at once, reaped.

#include <QtGlobal>

#include <sys/wait.h>
#include <unistd.h>

inline qint64 endedProcessId()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return qint64(child);
}
