#pragma once

// The signed-in account's reads: "user.info" (the demo account), "user.sub" (share links of
// the demo nodes, base64 as a panel serves them).

#include "devservice/demo_data.h"
#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class AccountOperations {
public:
    static void install(OperationRegistry& registry, const SessionRegistry& sessions, const DemoData& demo);
    // The demo nodes as share links, one a line.
    static std::string shareLinks(const DemoData& demo);
};

} // namespace devservice
