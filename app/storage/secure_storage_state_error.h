#pragma once

#include "app/runtime/app_error.h"

// Secure storage refused an operation because of its key state (no write key, gate closed)
// or could not keep a change it depends on. The caller writes nothing.
class SecureStorageStateError : public AppError {
public:
    explicit SecureStorageStateError(const QString& message)
        : AppError(QStringLiteral("secure_storage_state"), message)
    {
    }
    // A failure callers tell apart by its code.
    SecureStorageStateError(const QString& code, const QString& message)
        : AppError(code, message)
    {
    }
};
