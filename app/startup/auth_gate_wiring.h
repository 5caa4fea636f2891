#pragma once

// The authentication gate of the running client over the process's services: the security
// initialiser and the local identity reset, the tracer and its issue records, the window's
// visibility, secure storage, the tunnel, the device manager, the start-up auto-connect and the
// connection-session telemetry. Tests build the gate over fakes instead.
//
// Threads: main thread.

#include "app/auth/auth_gate.h"
#include "app/runtime/clock.h"
#include "app/runtime/json.h"

#include <functional>

class StartupTracer;

AuthGate::Dependencies authGateProductionDependencies();

// Sends the gate's marks, its completion and its start-up issues to tracer; every issue gets
// the context's fields and waits at most 2 s for its record. The process's gate uses the
// process's tracer and the secure storage's context.
void traceAuthGateTo(AuthGate::Dependencies& deps, StartupTracer& tracer, std::function<Json()> context, Clock& clock);
