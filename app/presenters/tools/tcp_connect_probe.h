#pragma once

// One timed TCP connect: the connection is opened and closed at once.
//
// Threads: main thread.

#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QString>

struct TcpProbeResult {
    bool ok = false;
    int elapsedMs = 0; // measured also on failure
    QString message; // "ok", or the connect error's text
};

// Connects to host:port (the name as given; the socket resolves it) with a 4 s limit. Never
// throws: every error becomes ok false with its text.
QCoro::Task<TcpProbeResult> tcpConnectProbe(QString host, int port, Clock& clock);
