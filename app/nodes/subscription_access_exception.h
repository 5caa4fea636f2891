#pragma once

// An expired or exhausted subscription, as the account's subscription reply reports it. The
// node fetch clears its caches on it before passing it on.

#include "app/nodes/subscription_sources.h"
#include "app/runtime/app_error.h"

class SubscriptionAccessException : public AppError {
public:
    explicit SubscriptionAccessException(SubscriptionAccessReason reason)
        : AppError(textOf(reason), textOf(reason))
        , m_reason(reason)
    {
    }

    SubscriptionAccessReason reason() const noexcept { return m_reason; }
    // "subscription_expired" or "subscription_quota_exceeded".
    static QString textOf(SubscriptionAccessReason reason)
    {
        return reason == SubscriptionAccessReason::expired ? QStringLiteral("subscription_expired")
                                                           : QStringLiteral("subscription_quota_exceeded");
    }

private:
    SubscriptionAccessReason m_reason;
};
