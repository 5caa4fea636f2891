#pragma once

#include "app/runtime/app_error.h"

// A diagnostics operation refused or failed for a reason of state (a debug grant that no
// longer holds, a crash report without identity, a sealing step that broke).
class DiagnosticsStateError : public AppError {
public:
    explicit DiagnosticsStateError(const QString& message)
        : AppError(QStringLiteral("diagnostics_state"), message)
    {
    }
};
