#pragma once

// The account's invites: "invite.info" (the account's codes, newest first, the number of
// invited users and the commission) and "invite.generate" (a new code, which "invite.info"
// then lists first).
//
// Test control: POST /control/invite {"count"?, "commission"?} sets the figures; GET
// /control/invite answers the figures and codes of every account.
//
// Threads: server threads; one mutex guards the figures.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class InviteOperations {
public:
    void install(OperationRegistry& registry, const SessionRegistry& sessions);
    void installControl(httplib::Server& control);

private:
    struct Invites {
        std::vector<std::string> codes; // newest first
    };
    // Caller holds mutex_.
    Invites& of(const std::string& accountId);

    std::mutex mutex_;
    std::map<std::string, Invites> accounts_;
    int64_t count_ = 3;
    double commission_ = 12.5;
    int generated_ = 0;
};

} // namespace devservice
