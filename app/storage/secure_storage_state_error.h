#pragma once

#include "app/runtime/app_error.h"

// Secure storage refused an operation because of its key state (no write key, gate closed).
// The caller writes nothing.
class SecureStorageStateError : public AppError {
public:
    explicit SecureStorageStateError(const QString& message)
        : AppError(QStringLiteral("secure_storage_state"), message)
    {
    }
};
