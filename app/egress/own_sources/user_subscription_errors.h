#pragma once

#include "app/runtime/app_error.h"

// An operation on the personal subscription list that needs the list loaded first.
class UserSubscriptionStateError : public AppError {
public:
    explicit UserSubscriptionStateError(const QString& message)
        : AppError(QStringLiteral("state_error"), message)
    {
    }
};
