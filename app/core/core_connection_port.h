#pragma once

// What the core service calls of the connection lifecycle (the liveness probe, crash
// recovery, the user disconnect, the connection error record). The connection services
// install their implementation; until then nothing connects and the calls do nothing.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <QString>

#include <optional>

class CoreConnectionPort {
public:
    virtual ~CoreConnectionPort() = default;

    // The liveness probe of the connected node; started without waiting.
    virtual void probeLiveness() = 0;
    // Crash recovery after the engine stopped or the TUN data plane failed; detail is the
    // problem text, report asks for the one report of an unexpected stop.
    virtual void recoverFromCoreFailure(const QString& trigger, const std::optional<QString>& detail, bool report) = 0;
    // The user disconnect (also run by the memory hard limit and the fake-IP collision).
    virtual Future<void> disconnectByUser() = 0;
    // Classifies message into the user-visible error code and keeps it.
    virtual void recordConnectionError(const QString& message, const QString& fallback) = 0;
};
