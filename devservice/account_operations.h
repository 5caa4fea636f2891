#pragma once

// The signed-in account's reads: "user.info" (the session's account, with its own e-mail) and
// "user.sub" (share links of the demo nodes, base64 as a panel serves them).

#include "devservice/demo_data.h"
#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

#include <functional>
#include <string>

namespace devservice {

class AccountOperations {
public:
    // The e-mail of an account by its user id; empty when there is none.
    using EmailLookup = std::function<std::string(const std::string& userId)>;
    static void install(OperationRegistry& registry, const SessionRegistry& sessions, const DemoData& demo, EmailLookup emailOf);
    // The demo nodes as share links, one a line.
    static std::string shareLinks(const DemoData& demo);
};

} // namespace devservice
