#pragma once

// What a failed rule-set operation means to the rule screens: the service's refusal codes by
// name (the screens word them), and whether a failure means the service does not offer the
// operation at all.

#include "app/api/rule_subscription_exception.h"

#include <QtGlobal>

#include <exception>
#include <optional>

enum class RuleSubscriptionRefusal {
    badUrl, // 4201
    forbiddenAddress, // 4202
    sourceUnreachable, // 4203
    sourceFailed, // 4204
    unparsable, // 4205
    tooLarge, // 4206
    tooManyRules, // 4207
    limitReached, // 4208
    urlNotAllowed, // 4209
    previewExpired, // 4210
    noSuchDefaultGroup, // 4211
    unsupportedRuleTypes, // 4212
    tooFrequent, // 4213
};

// The refusal a service code names; nothing for a code the screens show by the message.
std::optional<RuleSubscriptionRefusal> ruleSubscriptionRefusal(qint64 serviceCode);

// The service lacks the operation: an encrypted-request or API error with code 1004, an API
// error whose service message names the unknown action, or a foreign (non-AppError) error
// whose text names it or the code "(1004)". The client's own errors never count by their text.
bool isRuleOperationUnsupported(const std::exception_ptr& error);
