/*
 * Keeps the number of affected rules both in the message and as a value, so a handler can use the
 * count without parsing text.
 */
#pragma once

// The routing list holds regular-expression rules that the running core cannot match.

#include "app/runtime/app_error.h"

class RoutingRegexUnsupported : public AppError {
public:
    // The message opens with the same code that is passed to AppError as its first argument.
    explicit RoutingRegexUnsupported(int ruleCount)
        : AppError(QStringLiteral("routing_regex_unsupported"),
            QStringLiteral("routing_regex_unsupported: the active kernel did not advertise regular-expression routing support for ")
                + QString::number(ruleCount)
                + QStringLiteral(" rule(s). Update the app runtime or remove regexp:, DOMAIN-REGEX, and wildcard domain rules."))
        , m_ruleCount(ruleCount)
    {
    }
    int ruleCount() const { return m_ruleCount; }

private:
    int m_ruleCount;
};
