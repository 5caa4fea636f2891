#pragma once

// What the service's "airport.2fa_verify" reply grants: whether the code was valid, the
// debug token ("<expiry unix seconds>.<hex>.<hex>") and its lifetime. A session never
// outlasts the token's own expiry nor the lifetime.
//
// Threads: pure; any thread.

#include "app/runtime/clock.h"
#include "app/runtime/json.h"

#include <QDateTime>
#include <QString>

#include <optional>

struct DebugTokenGrant {
    bool valid = false;
    std::optional<QString> debugToken;
    std::optional<Duration> lifetime; // none when not positive

    // From the reply's "valid", "debug_token" and "expires_in" (seconds, an integer or a numeric text).
    static DebugTokenGrant fromReply(const Json& reply);

    // "^\d+\.[0-9a-fA-F]+\.[0-9a-fA-F]+$"
    static bool matchesTokenPattern(const QString& token);
    // The leading number as a UTC time; none unless it is a number above 0.
    static std::optional<QDateTime> tokenExpiry(const QString& token);
    // That moment minus now; none when it is not positive.
    static std::optional<Duration> timeUntil(const QDateTime& moment, const QDateTime& now);

    // Valid flag, token pattern, a readable expiry and a positive lifetime.
    bool isValid() const;
    // The shorter of the time until the token's expiry and the lifetime; none when either is missing or passed.
    std::optional<Duration> remaining(const QDateTime& now) const;
};
