// One service API request through the core's own transport: an HTTPS exchange with the
// request document's authority, dialled to the entry's addresses one after the other. (The
// service's REALITY handshake belongs to the real core; this build speaks plain TLS to the
// addresses, checking the certificate against the system store and, when the environment
// variable ZYNCORE_API_CA_FILE names one, that CA file.)
#pragma once

#include <string_view>

#include "devcore/groups/json/json_checks.h"

namespace devcore {

class RealityRequest {
public:
    // {"response": {"status", "headers", "body_base64"}} or
    // {"error": {"code", "may_have_sent", "message"}}.
    static Json perform(std::string_view requestText);
};

} // namespace devcore
