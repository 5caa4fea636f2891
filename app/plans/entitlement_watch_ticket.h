#pragma once

// One start of the shell's entitlement watch, and the ticket that tells a pending reconnect
// whether the connection authority it was given still holds.

#include "app/plans/entitlement_access_state.h"

#include <QString>

#include <optional>

struct EntitlementWatchScope {
    qint64 sequence = 0;
    qint64 sessionGeneration = 0;
    QString tenantId;

    bool matches(qint64 scopeCounter, qint64 sessionGen, const QString& tenant) const
    {
        return sequence == scopeCounter && sessionGeneration == sessionGen && tenantId == tenant;
    }
    bool operator==(const EntitlementWatchScope&) const = default;
};

struct EntitlementRefreshRequest {
    qint64 generation = 0;
    EntitlementAccessState accessState = EntitlementAccessState::active;
    EntitlementWatchScope scope;
};

struct EntitlementWatchTicket {
    bool allowed = false;
    qint64 sessionGeneration = 0;
    QString tenantId;
    std::optional<qint64> authorityGeneration;

    static EntitlementWatchTicket refusing() { return {}; }
    // Allowed when made, session and tenant unchanged, no teardown open and the teardown
    // generation still the one read when the ticket was made.
    bool allows(qint64 currentSessionGeneration, const QString& currentTenant, int teardownGeneration, int activeTeardowns) const
    {
        return allowed && sessionGeneration == currentSessionGeneration && tenantId == currentTenant && authorityGeneration
            && activeTeardowns == 0 && teardownGeneration == *authorityGeneration;
    }
};
