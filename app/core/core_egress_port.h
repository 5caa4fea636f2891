#pragma once

// What the core service calls of the entry pool, lanes, transactional egress and the
// multi-path quality feature, whose state lives with them.
//
// Threads: main thread.

#include "app/core/account_scope.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QString>

#include <optional>

class CoreEgressPort {
public:
    virtual ~CoreEgressPort() = default;

    // Resets the entry lane health without keeping totals and drops the failback plan.
    virtual void resetLaneSession() = 0;
    // Clears the lane plan and its pool registration; the entry pool forgets the pool.
    virtual void clearLaneSplit() = 0;
    // The active lane plan's routing inputs, or none when no lane plan is active.
    virtual std::optional<Json> activeLanePlan() const = 0;
    virtual void recordLaneEvent(const QString& code, const std::optional<QString>& pool) = 0;
    // Early in every connect: subscribes the core to the multi-path configuration of the
    // cached plan subscription, when there is one. Only logs.
    virtual void subscribeMirel() = 0;
    // One run of the multi-path entry quality report; true on success (nothing to report too).
    virtual Future<bool> reportMirelEntryQuality() = 0;
    // Runs the egress "configure" step for the scope on the egress recovery's queue.
    virtual Future<void> configureAccountScope(const AccountScope& scope) = 0;
};
