#pragma once

// What a finished child program left: its exit code and both output streams, as bytes (the
// caller knows their encoding).

#include <QByteArray>

struct ProcessOutput {
    // The program's exit code; -1 when a signal ended it.
    int exitCode = 0;
    bool crashed = false;
    QByteArray standardOutput;
    QByteArray standardError;
};
