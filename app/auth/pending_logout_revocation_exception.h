#pragma once

#include "app/runtime/app_error.h"

// A sign-out of this device has not reached the server yet and the caller did not accept to
// give it up; nothing was changed.
class PendingLogoutRevocationException : public AppError {
public:
    PendingLogoutRevocationException()
        : AppError(QStringLiteral("PendingLogoutRevocationException"), QStringLiteral("a sign-out has not reached the server"))
    {
    }
};
