#pragma once

#include "app/runtime/app_error.h"

// An operation of the transport that cannot go on in the current state.
class TransportStateError : public AppError {
public:
    explicit TransportStateError(const QString& message)
        : AppError(QStringLiteral("state"), message)
    {
    }
};
