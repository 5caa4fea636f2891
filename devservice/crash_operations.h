#pragma once

// "client.crash.report" on the crash-report route: every report is kept for tests, and the
// answer follows the acceptance test-control set ("/control/crash-reports"): "accept" (the
// report is taken, accepted 1), "reject" (taken and refused for good, accepted 0), or
// "retryable" (not taken; the client should try again later).
//
// Threads: server threads; one mutex guards the book.

#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class CrashOperations {
public:
    explicit CrashOperations(const SessionRegistry& sessions);

    void registerOperations(OperationRegistry& registry);
    // GET: {"acceptance", "reports": [{"params", "device_id", "answer"}]}; POST {"acceptance"}; DELETE clears the reports.
    void installControl(httplib::Server& control);

private:
    OperationResult report(const OperationContext& ctx);

    const SessionRegistry& sessions_;
    std::mutex mutex_;
    std::string acceptance_ = "accept";
    std::vector<Json> reports_;
};

} // namespace devservice
