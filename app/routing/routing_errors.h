#pragma once

// The plain failures of the routing-rules code. Callers and screens show message() as it
// stands, so each carries exactly the text its caller expects; code() tells the kinds apart.
// A refused edit (RuleEditRefused) carries its kind instead, and the screens word it.

#include "app/runtime/app_error.h"

#include <exception>

// Input that is not what the operation reads: a bad rule file, a bad reply, a limit passed.
class RuleFormatError : public AppError {
public:
    explicit RuleFormatError(const QString& message)
        : AppError(QStringLiteral("rule_format_error"), message)
    {
    }
};

// An operation asked for in a state that cannot serve it (no airport, a draft still syncing).
class RuleStateError : public AppError {
public:
    explicit RuleStateError(const QString& message)
        : AppError(QStringLiteral("rule_state_error"), message)
    {
    }
};

// The text an error is logged with: its own text form, or its message.
QString routingErrorText(const std::exception_ptr& error);
