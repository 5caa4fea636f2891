#pragma once

#include "app/runtime/app_error.h"

#include <string>

// A rule-set operation the service refused with a code from 4201 to 4299; the message is the
// text of the error it replaces.
class RuleSubscriptionException : public AppError {
public:
    RuleSubscriptionException(qint64 code, const QString& message)
        : AppError(QStringLiteral("rule_subscription"), message)
        , m_code(code)
        , m_text(QStringLiteral("RuleSubscriptionException(%1): %2").arg(code).arg(message).toStdString())
    {
    }
    qint64 serviceCode() const noexcept { return m_code; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    qint64 m_code;
    std::string m_text;
};
