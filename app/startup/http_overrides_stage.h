#pragma once

// The entry's wait for the HTTP overrides and the own client: 2 s at most. The limit only
// stops this wait; components that need HTTP wait for the client's own ready signal.
//
// Threads: main thread.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>

class StartupTracer;

// Marks "http_overrides.init.ready", or "http_overrides.init.error" with the error's text
// after a console line. Never fails.
QCoro::Task<void> httpOverridesStage(
    Future<void> init, StartupTracer& tracer, Clock& clock, std::function<void(const QString& line)> console);
