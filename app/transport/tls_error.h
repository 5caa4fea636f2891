#pragma once

#include "app/runtime/app_error.h"

// The TLS handshake failed or the peer's certificate was refused.
class TlsError : public AppError {
public:
    explicit TlsError(const QString& message)
        : AppError(QStringLiteral("tls"), message)
    {
    }
};
