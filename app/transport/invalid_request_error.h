#pragma once

#include "app/runtime/app_error.h"

// A request the client will not put on the wire (for example a header that would split
// the head). Raised before anything is sent.
class InvalidRequestError : public AppError {
public:
    explicit InvalidRequestError(const QString& message)
        : AppError(QStringLiteral("invalid_request"), message)
    {
    }
};
