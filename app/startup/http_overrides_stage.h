#pragma once

// The entry's wait for the HTTP overrides and the own client: 2 s at most. The limit only
// stops this wait; components that need HTTP wait for the client's own ready signal.
//
// Threads: main thread.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/startup/bundle_runtime_wiring.h"

#include <qcoro/qcorotask.h>

class StartupTracer;

// Marks "http_overrides.init.ready", or "http_overrides.init.error" with the error's text
// after a console line. Never fails.
QCoro::Task<void> httpOverridesStage(Future<void> init, StartupTracer& tracer, Clock& clock, ConsoleLine console);
