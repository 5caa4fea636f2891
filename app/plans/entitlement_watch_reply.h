#pragma once

// One validated answer of the entitlement long poll.

#include "app/plans/entitlement_access_state.h"
#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct EntitlementWatchReply {
    bool changed = false;
    qint64 generation = 0;
    EntitlementAccessState accessState = EntitlementAccessState::unknown;
    std::optional<QString> reasonCode;
    bool snapshotRequired = false;

    // None for a malformed reply: wrong schema or types, an unknown access state, a generation
    // below the cursor, or flags that do not match how far the generation moved past it.
    static std::optional<EntitlementWatchReply> parse(const Json& reply, qint64 cursor);
};
