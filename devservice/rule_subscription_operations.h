#pragma once

// The account's rule-set subscriptions as the query operations see them, seeded with one
// upstream subscription and one airport default group: list, preview of entries, creation
// from entries, entry updates and removal. Service refusals use the codes 4201-4299.
// (The rule blobs and the routing rules pack are served elsewhere.)

#include "devservice/operation_registry.h"
#include "devservice/session_registry.h"

namespace devservice {

class RuleSubscriptionOperations {
public:
    static constexpr int kMaxSubscriptions = 5;
    static constexpr int kUnknownSubscriptionCode = 4204;
    static constexpr int kQuotaCode = 4203;
    static void install(OperationRegistry& registry, const SessionRegistry& sessions);
};

} // namespace devservice
