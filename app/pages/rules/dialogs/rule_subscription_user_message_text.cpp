#include "app/pages/rules/dialogs/rule_subscription_user_message_text.h"

#include "app/routing/rule_sets/rule_subscription_user_message.h"
#include "app/shell/l10n/app_localizations.h"

QString ruleSubscriptionUserMessage(const RuleSubscriptionException& error)
{
    const AppLocalizations& t = AppLocalizations::of();
    if (const std::optional<RuleSubscriptionRefusal> refusal = ruleSubscriptionRefusal(error.serviceCode())) {
        switch (*refusal) {
        case RuleSubscriptionRefusal::badUrl:
            return t.ruleRefusalBadUrl();
        case RuleSubscriptionRefusal::forbiddenAddress:
            return t.ruleRefusalForbiddenAddress();
        case RuleSubscriptionRefusal::sourceUnreachable:
            return t.ruleRefusalSourceUnreachable();
        case RuleSubscriptionRefusal::sourceFailed:
            return t.ruleRefusalSourceFailed();
        case RuleSubscriptionRefusal::unparsable:
            return t.ruleRefusalUnparsable();
        case RuleSubscriptionRefusal::tooLarge:
            return t.ruleRefusalTooLarge();
        case RuleSubscriptionRefusal::tooManyRules:
            return t.ruleRefusalTooManyRules();
        case RuleSubscriptionRefusal::limitReached:
            return t.ruleRefusalLimitReached();
        case RuleSubscriptionRefusal::urlNotAllowed:
            return t.ruleRefusalUrlNotAllowed();
        case RuleSubscriptionRefusal::previewExpired:
            return t.ruleRefusalPreviewExpired();
        case RuleSubscriptionRefusal::noSuchDefaultGroup:
            return t.ruleRefusalNoSuchDefaultGroup();
        case RuleSubscriptionRefusal::unsupportedRuleTypes:
            return t.ruleRefusalUnsupportedRuleTypes();
        case RuleSubscriptionRefusal::tooFrequent:
            return t.ruleRefusalTooFrequent();
        }
    }
    return error.message().trimmed().isEmpty() ? t.unknownErrorWithCode(error.serviceCode()) : error.message();
}
