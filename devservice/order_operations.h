#pragma once

// Plans, orders and payment of the account: "plan.order" (an order under the request's
// "operation_id": a repeat answers with the order the first one opened), "order.list",
// "order.detail", "order.cancel", "pay.methods", "plan.pay" (a payment page on the double's
// own HTTPS origin, or with "mid" -1 the payment from the account balance at once, answered
// with an empty URL) and "coupon.check" (for a plan it sells, the coupon's record as a panel
// answers it; the code "DEMO10" takes 10 % off, any other is refused with 4003). A paid order gives
// the account its plan: the plan's id, name and traffic, a new period, the traffic counters
// reset, and the next entitlement generation.
//
// Test control: GET /control/orders (every order of every account); POST /control/orders/paid
// and /control/orders/cancel {"trade_no"} (as the payment provider or the panel would);
// POST /control/orders/plan_order {"uncertain": n} (the next n "plan.order" open their order
// and then answer 5001 "operation outcome unknown, do not submit again"), {"delay_ms": ms}
// (the next one opens its order and holds its answer that long); DELETE /control/orders
// forgets every order. The payment page itself is GET /pay/<trade_no> on the API origin.

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devservice/operation_registry.h"
#include "devservice/service_state.h"
#include "devservice/session_registry.h"

namespace devservice {

class EntitlementOperations;

class OrderOperations {
public:
    OrderOperations(ServiceState& state, EntitlementOperations& account, std::string payOrigin);
    void install(OperationRegistry& registry, const SessionRegistry& sessions);
    void installControl(httplib::Server& control);
    // The payment page the "plan.pay" URLs name.
    void installRoutes(httplib::Server& api);

    // The plans the service sells, as "plan.list" answers them.
    static Json plans();

private:
    struct Order {
        std::string account;
        std::string operationId;
        Json record; // the order as "order.list" and "order.detail" answer it
    };

    OperationResult placeOrder(OperationContext& ctx, const std::string& account);
    OperationResult pay(OperationContext& ctx, const std::string& account);
    Order* find(const std::string& account, const std::string& tradeNo);
    // Marks the order paid and gives its account the plan. Caller holds mutex_.
    void settlePaid(Order& order);

    ServiceState& state_;
    EntitlementOperations& account_;
    std::string payOrigin_;
    std::mutex mutex_;
    std::vector<Order> orders_;
    int64_t next_ = 1;
    int uncertainReplies_ = 0;
    int64_t replyDelayMs_ = 0;
};

} // namespace devservice
