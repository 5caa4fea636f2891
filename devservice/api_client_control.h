#pragma once

// Test control for the service API client: sessions (open one with its session key, expire
// them), the origins and their faults, and the idempotency journal of client mutations.

#include <string>
#include <vector>

#include <httplib.h>

#include "devservice/origin_faults.h"
#include "devservice/service_state.h"
#include "devservice/session_registry.h"

namespace devservice {

struct OriginInfo {
    std::string name; // "api", "middleware-1", ...
    std::string url;
};

class ApiClientControl {
public:
    ApiClientControl(
        ServiceState& state, SessionRegistry& sessions, OriginFaults& faults, std::string accountId, std::vector<OriginInfo> origins)
        : state_(state)
        , sessions_(sessions)
        , faults_(faults)
        , accountId_(std::move(accountId))
        , origins_(std::move(origins))
    {
    }
    void install(httplib::Server& server);

private:
    ServiceState& state_;
    SessionRegistry& sessions_;
    OriginFaults& faults_;
    std::string accountId_;
    std::vector<OriginInfo> origins_;
};

} // namespace devservice
