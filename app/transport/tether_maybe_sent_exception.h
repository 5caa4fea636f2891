#pragma once

#include "app/runtime/app_error.h"

// A non-idempotent request failed after it began to be written: the server may have
// acted on it. Callers match the text form, so it is the message as well.
class TetherMaybeSentException : public AppError {
public:
    TetherMaybeSentException()
        : AppError(QStringLiteral("maybe_sent"), textForm())
    {
    }

    static QString textForm() { return QStringLiteral("HTTP request may have been sent; its outcome is unknown"); }
    const char* what() const noexcept override { return "HTTP request may have been sent; its outcome is unknown"; }
};
