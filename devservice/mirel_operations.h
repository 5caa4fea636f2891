#pragma once

// The multi-path feature on the service's side: "user.sub" carries the account's multi-path
// configuration under "mirel" (the relays the core measures; by default the demo nodes'
// loopback servers), and "mirel.entry_probe_report" records the per-relay quality samples
// the client sends back.
//
// Test control: GET /control/mirel answers {"config", "reports"} (every recorded sample, in
// arrival order, and "requests", the parameters of each report); POST /control/mirel
// {"config": object, text or null} replaces the configuration (null: "user.sub" carries none);
// DELETE /control/mirel forgets the reports.
//
// Threads: server threads; one mutex guards the configuration and the reports.

#include <httplib.h>

#include <mutex>
#include <vector>

#include "devservice/demo_data.h"
#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class MirelOperations {
public:
    explicit MirelOperations(const DemoData& demo);

    // After "user.sub" is installed: wraps it to carry the configuration.
    void install(OperationRegistry& registry, const SessionRegistry& sessions);
    void installControl(httplib::Server& control);

private:
    OperationResult report(OperationContext& ctx);

    std::mutex mutex_;
    Json config_;
    std::vector<Json> samples_;
    std::vector<Json> requests_;
};

} // namespace devservice
