#pragma once

// What the client reports: "client.telemetry.ingest" (and its pre-auth twin) on the telemetry
// route (crash reports are CrashOperations'). A report is acknowledged with its identity and
// count; the request log keeps what was sent.

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class TelemetryOperations {
public:
    static void install(OperationRegistry& registry, const SessionRegistry& sessions);
};

} // namespace devservice
