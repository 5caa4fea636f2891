// Outbound swaps and routing hot reload against the running engine: validates the request
// documents and hands the replacement to the engine host, which makes new connections use it.
// Refusals carry the error text "swap_outbounds:<code>" that callers parse. While TUN runs, a
// batch swap to a server outside the adapter's bypass is refused: its connections would enter
// the tunnel they are meant to carry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcore/groups/json/json_checks.h"

namespace devcore {

class EngineHost;

class OutboundSwapper {
public:
    using HostFn = std::function<EngineHost*()>;
    // The adapter's bypass list while TUN runs, none otherwise.
    using TunBypassFn = std::function<std::optional<std::vector<std::string>>()>;

    explicit OutboundSwapper(HostFn host, TunBypassFn tunBypass = {});

    // {"schema_version": 1, "outbounds": [1..4], "terminate_displaced": bool,
    //  "connection_session_id"?: text}. The number of displaced connections closed, or -1
    // with error "swap_outbounds:<code>".
    int64_t swapOutbounds(std::string_view request, std::string& error);
    // One outbound object with "t" and "connection_session_id"; 0, or -1 with error.
    int32_t swapOutbound(std::string_view outbound, std::string& error);
    // {"R": routing section}; 0, or -1 with error.
    int32_t reloadRouting(std::string_view payload, std::string& error);

    // The tag an outbound is installed under.
    static std::string installedTag(const std::string& tag);

private:
    HostFn host_;
    TunBypassFn tunBypass_;
};

} // namespace devcore
