#pragma once

// What the routing-rules services read of the signed-in account to scope their data: the
// current tenant, the session cache's generation and the account identifier.

#include <QString>

#include <optional>

class RuleAccountContext {
public:
    virtual ~RuleAccountContext() = default;

    // The configured tenant identifier, trimmed, or the built-in default tenant.
    virtual QString currentAirportId() const = 0;
    // Advanced by logout and by every session change.
    virtual qint64 sessionGeneration() const = 0;
    // The signed-in account's identifier, none while signed out.
    virtual std::optional<QString> sessionAccountId() const = 0;
};
