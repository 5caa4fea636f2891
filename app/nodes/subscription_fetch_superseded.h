#pragma once

// A node fetch whose results no longer belong to the current airport or fetch epoch: a cache
// clear, a version eviction or an airport change overtook it, and it stores nothing.

#include "app/runtime/app_error.h"

class SubscriptionFetchSuperseded : public AppError {
public:
    SubscriptionFetchSuperseded()
        : AppError(QStringLiteral("subscription_fetch_superseded"), QStringLiteral("subscription fetch superseded"))
    {
    }
};
