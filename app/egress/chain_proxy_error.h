#pragma once

// A chained exit that cannot be used; its text is code ": " message.

#include "app/runtime/app_error.h"

class ChainProxyError : public AppError {
public:
    ChainProxyError(const QString& code, const QString& message)
        : AppError(code, message)
    {
    }
    QString text() const { return code() + QStringLiteral(": ") + message(); }
};
