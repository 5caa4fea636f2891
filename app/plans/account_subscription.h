#pragma once

// What the client knows of the signed-in account's plan: plan, end, traffic counters, e-mail
// and plan name from "user.info", and the four values "user.sub" attaches for the client's own
// machinery (the multi-path configuration, the HTTP/2 profiles, the TLS hello
// profiles and the entitlement generation the entitlement watch starts from).

#include "app/nodes/subscription_sources.h"
#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct AccountSubscription {
    qint64 planId = 0; // 0: no plan
    qint64 expiresAt = 0; // Unix seconds; 0: no end
    qint64 upload = 0; // bytes
    qint64 download = 0; // bytes
    qint64 total = 0; // bytes allowed; 0: no allowance known
    QString email;
    std::optional<QString> planName;
    std::optional<QString> mirelConfig;
    std::optional<qint64> entitlementGeneration; // never negative
    std::optional<QString> h2Profiles;
    std::optional<QString> tlsClientHelloSpecs;

    // The four values attached by "user.sub".
    struct Metadata {
        std::optional<QString> mirelConfig;
        std::optional<QString> h2Profiles;
        std::optional<QString> tlsClientHelloSpecs;
        std::optional<qint64> entitlementGeneration;
    };

    // The plan has not ended: no end, or the end lies after nowMs (so it has ended from its
    // exact second on).
    bool isActive(qint64 nowMs) const { return expiresAt == 0 || expiresAt * 1000 > nowMs; }
    // isActive on the process clock.
    bool isActive() const;
    // A plan is held and has ended; an account without a plan is never expired.
    bool isExpired(qint64 nowMs) const { return planId > 0 && !isActive(nowMs); }
    // An allowance is known and the counters reached it.
    bool isQuotaExhausted() const { return total > 0 && upload + download >= total; }
    // Why a connect is refused for a loaded subscription: expired wins over exhausted.
    std::optional<SubscriptionAccessReason> accessRefusal(qint64 nowMs) const;

    // The "user.info" map read strictly: each numeric field a number with its fraction dropped,
    // ApiFormatError when a present one is not a number.
    static AccountSubscription fromInfo(const Json& info, const Metadata& metadata = {});
    // The attached values of a "user.sub" reply object; ApiFormatError when it is not an object.
    static Metadata readMetadata(const Json& reply);

    bool operator==(const AccountSubscription&) const = default;
};
