#pragma once

#include "app/runtime/app_error.h"

// A login link that could not be used: unparsable, of another kind, or refused by the service.
// Its message is shown to the user as it stands.
class QrLoginError : public AppError {
public:
    explicit QrLoginError(const QString& message, const QString& code = QStringLiteral("qr_login"))
        : AppError(code, message)
    {
    }
};
