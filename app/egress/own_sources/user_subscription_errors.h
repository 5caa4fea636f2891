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

// A personal subscription URL answered with a status other than 2xx: its body is an error
// page, not the subscription, so the nodes cached from the last good fetch stay.
class UserSubscriptionDownloadError : public AppError {
public:
    explicit UserSubscriptionDownloadError(int status)
        : AppError(QStringLiteral("subscription_http_status"), QStringLiteral("subscription download answered HTTP %1").arg(status))
        , m_status(status)
    {
    }
    int status() const { return m_status; }

private:
    int m_status;
};
