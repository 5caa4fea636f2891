#pragma once

// The facts of the signed-in session, the tenant and the device that the core service
// reads: the session generation that fences egress and routing work, the account hash
// behind the egress scope, the subscription's TLS and HTTP/2 texts, and the control-plane
// endpoints that decide whether TUN bypass addresses must be resolved again.
//
// Threads: main thread.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

class CoreSessionPort {
public:
    // The session cache's subscription slot: the decoded account subscription's two texts,
    // or the decoded reply object, or nothing.
    struct SubscriptionSlot {
        bool holdsAccountSubscription = false;
        std::optional<QString> tlsClientHelloSpecs; // holdsAccountSubscription
        std::optional<QString> h2Profile; // holdsAccountSubscription
        std::optional<Json> reply; // otherwise
    };

    virtual ~CoreSessionPort() = default;

    virtual qint64 sessionGeneration() const = 0;
    // The tenant identifier, trimmed, or the built-in default tenant when none is set.
    virtual QString airportId() const = 0;
    virtual QString deviceId() const = 0;
    // The authentication account hash of the session's fresh user record, or none.
    virtual std::optional<QString> accountHash() const = 0;
    virtual SubscriptionSlot subscriptionSlot() const = 0;
    // The six values of the control-plane fingerprint, in their order.
    virtual Json controlPlaneFingerprintValues() const = 0;
};
