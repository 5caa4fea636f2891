#pragma once

// The account's entitlement and plan figures: "user.entitlement.watch" as a real long poll
// (held up to its wait_ms until the generation moves past after_generation), "system.caps"
// with the watch's configuration, and "user.info" and
// "user.sub" answering with the figures and generation test control sets (installed after the
// account and subscription operations, whose answers they extend).
//
// Test control: GET /control/entitlement (generation, access state, polls seen);
// POST /control/entitlement {"bump": true} (next generation, active), {"access_state": text,
// "reason_code": text|null} (next generation in that state), {"unavailable": true} (held and
// later polls answer 4004), {"watch_caps": false} (no watch configuration in "system.caps");
// POST /control/account {"plan_id", "plan_name", "expires", "upload", "download", "total",
// "balance"}; DELETE /control/entitlement resets both.

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class EntitlementOperations {
public:
    void install(OperationRegistry& registry, const SessionRegistry& sessions);
    void installControl(httplib::Server& control);
    // The account's balance in cents ("balance" of the figures; 0 without one).
    int64_t balanceCents();
    // Writes figures over the "user.info" answer; with nextGeneration also the next generation,
    // active (the account's entitlement changed), which releases the held polls.
    void updateAccount(const Json& figures, bool nextGeneration);
    // Releases every held poll; later polls answer at once.
    void stop();

private:
    OperationResult watch(OperationContext& ctx);
    Json watchReply(int64_t after);
    void reset();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int64_t generation_ = 1;
    std::string accessState_ = "active";
    std::optional<std::string> reasonCode_;
    bool unavailable_ = false;
    bool watchCaps_ = true;
    int64_t polls_ = 0;
    Json account_ = Json::object(); // figures written over the "user.info" answer
};

} // namespace devservice
