#pragma once

// The only entitlement-watch configuration this client accepts from the capability map.

#include "app/runtime/json.h"

#include <optional>

struct EntitlementWatchConfig {
    qint64 defaultWaitMs = 12000;
    qint64 maxWaitMs = 15000;

    // "entitlement_watch" {schema_version 1, transport "long_poll", default_wait_ms 12000,
    // max_wait_ms 15000}; none for anything else.
    static std::optional<EntitlementWatchConfig> parse(const Json& capabilities);
};
