#pragma once

#include "app/runtime/json.h"

// One order of the service in the form the order screens read: "trade_no", "total_amount",
// "status" (0 pending, 1 processing, 2 cancelled or failed, 3 completed, 4 discounted),
// "created_at", "plan", "period", "type", "plan_id" and "paid_at", each taken from the names
// the service variants use.
Json normalizeOrder(const Json& order);
