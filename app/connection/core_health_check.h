#pragma once

// After the core started: is it running and do its listeners answer? Polls for up to 10 s
// with a back-off from 25 ms to 500 ms, and gives up early when the core stopped with an
// error it will not recover from.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class KilnCoreService;

class CoreHealthCheck {
public:
    struct Neighbours {
        std::function<bool()> coreRunning;
        std::function<std::optional<Json>()> runtimeStatus;
        // The bindings' last error text.
        std::function<std::optional<QString>()> coreError;
        std::function<Future<bool>(int port)> probePort;
    };

    explicit CoreHealthCheck(Neighbours neighbours, Clock& clock = Clock::instance());
    static CoreHealthCheck forService(KilnCoreService& service);

    Future<bool> run(const QList<int>& requiredPorts, const QList<int>& optionalPorts);

private:
    // Static, with its own copy of the neighbours: the check may end before its future does.
    static QCoro::Task<bool> runTask(Neighbours n, Clock& clock, QList<int> required, QList<int> optional);
    static QCoro::Task<bool> allAnswer(Neighbours n, QList<int> ports);

    Neighbours m_n;
    Clock& m_clock;
};
