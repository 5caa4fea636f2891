#pragma once

// "airport.2fa_verify" on the pre-auth route: checks a two-factor code for a debug-log session
// and answers {"valid", "debug_token", "expires_in", "remaining_tries"}. The code the double
// takes and the lifetime it grants are set by test-control ("/control/debug-access"); every
// check is kept for tests.
//
// Threads: server threads; one mutex guards the state.

#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "devservice/operation_registry.h"

namespace devservice {

class DebugAccessOperations {
public:
    static constexpr const char* kDefaultCode = "246810";

    void registerOperations(OperationRegistry& registry);
    // GET: {"code", "expires_in", "checks": [{"code", "device_id", "valid"}]}; POST {"code"?, "expires_in"?};
    // DELETE restores the defaults and forgets the checks.
    void installControl(httplib::Server& control);

private:
    OperationResult verify(const OperationContext& ctx);

    std::mutex mutex_;
    std::string code_ = kDefaultCode;
    long long expiresIn_ = 3600;
    int remainingTries_ = 5;
    std::vector<Json> checks_;
};

} // namespace devservice
