#pragma once

// The service's configuration bundles: "user.bundle_runtime_fetch" answers from one sequence
// store per payload kind, with the per-kind cursors the client sent, the kinds it was told to
// skip and the service's authoritative kill-switch state for the asking account.
//
// Test control: GET /control/bundles (requests seen, replies sent, the last parameters);
// POST /control/bundles/publish {"envelope": {...}} (kept under its "payload_kind"; a missing
// "sequence" takes the kind's next one); POST /control/bundles/kill_switch {"engaged": bool,
// "scope": "global"|"airport"|"user"|"node", "scope_value", "switch_id", "reason_code",
// "user_message"} (engaging publishes a kill-switch envelope; clearing drops the switch from the
// authoritative state and publishes its release envelope, "engaged": false, at the next
// sequence); POST /control/bundles/fault {"fail_next": code, "delay_next_ms": ms,
// "skipped": [kinds]}; DELETE /control/bundles resets everything.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class BundleOperations {
public:
    void install(OperationRegistry& registry, const SessionRegistry& sessions);
    void installControl(httplib::Server& control);

private:
    struct Switch {
        std::string switchId;
        int64_t sequence = 0;
        std::string scope;
        std::string scopeValue;
    };

    OperationResult fetch(OperationContext& ctx, const DevSession& session);
    bool appliesTo(const Switch& s, const DevSession& session, const std::string& airportId) const;
    int64_t nextSequence(const std::string& kind) const;
    void reset();

    std::mutex mutex_;
    std::map<std::string, std::vector<Json>> byKind_; // payload kind -> envelopes, by sequence
    std::vector<Switch> engaged_;
    std::vector<std::string> skipped_;
    int failNext_ = 0;
    int delayNextMs_ = 0;
    int64_t requests_ = 0;
    int64_t replied_ = 0; // fetches whose answer has gone out (after any scripted delay)
    Json lastParams_ = Json();
};

} // namespace devservice
