#pragma once

#include "app/runtime/app_error.h"

// A remembered-login write, removal or read-back that could not be confirmed on disk.
class RememberedCredentialsError : public AppError {
public:
    RememberedCredentialsError()
        : AppError(QStringLiteral("state"), QStringLiteral("remembered credentials persistence failed"))
    {
    }
};
