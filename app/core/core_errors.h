#pragma once

// The errors of the native core interface. Callers decide by type (and code), never by
// the message, which is for logs.

#include "app/runtime/app_error.h"

// A core call made in a state that does not allow it: the library is not loaded, its
// path is unknown, or the loaded core lacks the export a caller insists on.
class CoreStateError : public AppError {
public:
    explicit CoreStateError(const QString& message)
        : AppError(QStringLiteral("core_state"), message)
    {
    }
};

// A reply of the core, or a document about it, that does not have the expected form.
class CoreFormatError : public AppError {
public:
    explicit CoreFormatError(const QString& message)
        : AppError(QStringLiteral("core_format"), message)
    {
    }
};
