#pragma once

// Plans and orders of the account: "plan.order" (a client mutation that opens an order) and
// "order.list" (the demo's paid order, then the orders opened since).

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class OrderOperations {
public:
    static void install(OperationRegistry& registry, const SessionRegistry& sessions);
};

} // namespace devservice
