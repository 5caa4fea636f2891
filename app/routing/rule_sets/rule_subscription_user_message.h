#pragma once

// How the rule screens word a failed rule-set operation: the service's refusal codes as the
// Chinese texts users see in every locale, and whether a failure means the service does not
// offer the operation at all.

#include "app/api/rule_subscription_exception.h"

#include <QString>

#include <exception>

// The text of a refusal by its code; an unknown code shows the refusal's own message, or
// "未知错误(<code>)" when it has none.
QString ruleSubscriptionUserMessage(const RuleSubscriptionException& error);

// The service lacks the operation: an encrypted-request error with code 1004, or another
// error whose text names the unknown action or the code 1004.
bool isRuleOperationUnsupported(const std::exception_ptr& error);
