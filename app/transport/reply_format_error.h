#pragma once

// A reply or a stored record that does not have its format: text that is not JSON or not the
// object it must be, a member of the wrong type, a body over its limit. The API client's
// records fail with the same error (ReplyFormatError names it there).

#include "app/runtime/app_error.h"

class ReplyFormatError : public AppError {
public:
    explicit ReplyFormatError(const QString& message)
        : AppError(QStringLiteral("api_format"), message)
    {
    }
};
