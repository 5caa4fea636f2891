#pragma once

// The text the rule screens show for a refused rule-set operation, in the user's language.

#include "app/api/rule_subscription_exception.h"

#include <QString>

// The refusal's text by its code; an unknown code shows the refusal's own message, or the
// unknown-error text with the code when it has none.
QString ruleSubscriptionUserMessage(const RuleSubscriptionException& error);
