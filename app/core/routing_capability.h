#pragma once

// The "routing" block of the core's capabilities. All false when the block is unusable:
// missing, not schema 1, or without both required flags as booleans.

#include "app/runtime/json.h"

#include <optional>

struct RoutingCapability {
    bool ipIfNonMatchSupported = false;
    bool regexSupported = false;
    bool tunRuleRoutingSupported = false;
    bool hotReloadSupported = false;
    bool hotReloadFileSupported = false;

    bool operator==(const RoutingCapability&) const = default;

    static RoutingCapability parse(const std::optional<Json>& capabilities);
};
