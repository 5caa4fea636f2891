#pragma once

// What the client reports: "client.telemetry.ingest" (and its pre-auth twin) on the telemetry
// route (crash reports are CrashOperations'). Every batch is recorded
// for tests, with the answer it got; test-control decides the answers:
//
//   POST   /control/telemetry {"mode": "accept" | "reject" | "retryable" | "drop_after_commit",
//                              "reject_ids": [...], "remaining": n}
//   GET    /control/telemetry   the mode and the recorded batches, oldest first
//   DELETE /control/telemetry   back to accepting everything, the record emptied
//
// "reject" rejects permanently the events whose "event_id" or "flow_id" is listed (every event
// when the list is empty); "retryable" answers that the batch should come again;
// "drop_after_commit" records the batch as taken and then closes the connection without a
// reply. A mode holds for "remaining" batches (all later ones when absent), then "accept".

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

#include <httplib.h>

#include <mutex>
#include <set>
#include <string>

namespace devservice {

class TelemetryOperations {
public:
    explicit TelemetryOperations(ServiceState& state);

    void install(OperationRegistry& registry, const SessionRegistry& sessions);
    void installControl(httplib::Server& control);

private:
    OperationResult ingest(OperationContext& ctx);

    ServiceState& state_;
    std::mutex mutex_;
    std::string mode_ = "accept";
    std::set<std::string> rejectIds_;
    int remaining_ = -1;
    Json batches_ = Json::array();
};

} // namespace devservice
