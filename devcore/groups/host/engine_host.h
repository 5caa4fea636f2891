// The part of the running engine that swaps and routing reloads act on. The library's base
// implements it for its running engine; tests implement it with a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devcore {

struct OutboundReplacement {
    std::string installedTag; // the tag the engine installed it under ("proxy", "direct", "p2", ...)
    nlohmann::ordered_json outbound; // the outbound in the configuration's own form
};

class EngineHost {
public:
    virtual ~EngineHost() = default;

    // True while the engine carries connections.
    virtual bool running() const = 0;

    // Whether an outbound is installed under this tag.
    virtual bool hasOutbound(const std::string& installedTag) const = 0;

    // Replaces the outbounds all at once; new connections use them from the return on.
    // Returns the number of displaced connections closed (only when terminateDisplaced),
    // or -1 with a short error code ("unsupported_kind", "invalid_outbound", ...).
    virtual int64_t replaceOutbounds(const std::vector<OutboundReplacement>& replacements, bool terminateDisplaced, std::string& errorCode)
        = 0;

    // Replaces the routing section ("R") for new connections. False with a reason on refusal.
    virtual bool applyRouting(const nlohmann::ordered_json& routing, std::string& error) = 0;
};

} // namespace devcore
