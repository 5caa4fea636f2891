#include "app/routing/rule_sets/rule_subscription_user_message.h"

#include "app/api/api_exception.h"
#include "app/routing/routing_errors.h"
#include "app/transport/encrypted_http_errors.h"

std::optional<RuleSubscriptionRefusal> ruleSubscriptionRefusal(qint64 serviceCode)
{
    if (serviceCode < 4201 || serviceCode > 4213)
        return std::nullopt;
    return static_cast<RuleSubscriptionRefusal>(serviceCode - 4201);
}

bool isRuleOperationUnsupported(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const EncryptedHttpException& e) {
        return e.serviceCode() == 1004;
    } catch (const ApiException& e) {
        if (e.serviceCode() == 1004)
            return true;
    } catch (...) {
    }
    // Errors that carry no code of their own keep the service's wording of the unknown action.
    const QString text = routingErrorText(error);
    return text.contains(QStringLiteral("未知的 Action")) // cjk-ok: the service's wording
        || text.contains(QStringLiteral("(1004)"));
}
