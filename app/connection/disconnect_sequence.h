#pragma once

// The ordered teardown of a connection as callers see it: the cleanup pass (the system proxy
// restored and the core stopped, side by side) waited for at most 5 s; a pass that takes
// longer keeps running and keeps the client fail-closed until it ends. It holds no state of
// its own, so a temporary one serves as well as the process's.
//
// Threads: main thread.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QString>

class KilnCoreService;

class DisconnectSequence {
public:
    explicit DisconnectSequence(KilnCoreService& core, Clock& clock = Clock::instance());

    // True when both halves stopped within 5 s. requester names the caller in the log.
    Future<bool> disconnect(const QString& requester);
    // The user's disconnect: ends crash recovery and the fail-closed hold, then disconnects
    // under the connection lock.
    Future<bool> disconnectByUser();

private:
    static QCoro::Task<bool> disconnectTask(KilnCoreService& core, Clock& clock, QString requester);
    static QCoro::Task<bool> disconnectByUserTask(KilnCoreService& core, Clock& clock);

    KilnCoreService& m_core;
    Clock& m_clock;
};
