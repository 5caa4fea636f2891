#pragma once

// The service calls of the routing-rules pack: the "user.routing_rules" query and the stored
// session token that says whether anyone is signed in.

#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <optional>

class RoutingRulesApi {
public:
    virtual ~RoutingRulesApi() = default;

    // "user.routing_rules" with params through the query client; the reply's data object.
    virtual QCoro::Task<Json> queryRoutingRules(Json params) = 0;
    // The session token, none (or empty) while signed out.
    virtual QCoro::Task<std::optional<QString>> sessionToken() = 0;
};
