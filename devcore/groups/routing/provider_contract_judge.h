// The core's rules for generation 3 of the service API: which generation the client uses for
// a contract, which route a client mutation takes, and whether a reply is acceptable.
// Stateless; every answer is a decision document with "decision" and "reason_code".
#pragma once

#include <cstdint>
#include <string_view>

#include "devcore/groups/json/json_checks.h"

namespace devcore {

class ProviderContractJudge {
public:
    // "use_v3" for a well-formed "client-contract@1" of ABI 2, else "blocked".
    static Json selectContract(std::string_view contractText, int32_t mode, uint64_t nowUnix);

    // "use_v3" with the route entry when the manifest lists the action, else "blocked".
    static Json selectMutation(std::string_view action, std::string_view manifestText);

    // "accept" for a status 200 reply that is a well-formed answer envelope, "fallback_v2"
    // for a non-200 status when fallback is allowed, else "reject".
    static Json validateResponse(std::string_view operation, int32_t status, std::string_view body, bool allowFallback);
};

} // namespace devcore
