#pragma once

#include "app/runtime/app_error.h"

// A response the client refuses to read: malformed head, bad framing, over a size cap.
class HttpFormatError : public AppError {
public:
    explicit HttpFormatError(const QString& message)
        : AppError(QStringLiteral("http_format"), message)
    {
    }
};
