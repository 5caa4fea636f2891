#pragma once

// The status codes of an order: 0 pending (awaiting payment), 1 processing, 2 cancelled,
// 3 completed, 4 discounted. 3 and 4 count as paid, 2 to 4 as final.

#include "app/runtime/json.h"

#include <optional>

enum class OrderStatus { pending = 0, processing = 1, cancelled = 2, completed = 3, discounted = 4 };

// The code of a raw status: an integer 0-4, or one of the texts the service variants use
// (trimmed, any case); anything else, a missing status and a fractional number included, is 2.
int orderStatusCode(const Json* raw);
// The code of a raw status only when it is one of those above; none for anything else. Whether
// a fence may give way to an order goes by this: an order whose status cannot be read is not
// known to be final.
std::optional<int> knownOrderStatus(const Json* raw);
// The "status" of a normalized order.
int orderStatusOf(const Json& normalizedOrder);
inline bool isPaidOrderStatus(int status)
{
    return status == 3 || status == 4;
}
inline bool isFinalOrderStatus(int status)
{
    return status >= 2 && status <= 4;
}
