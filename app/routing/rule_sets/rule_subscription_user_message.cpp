#include "app/routing/rule_sets/rule_subscription_user_message.h"

#include "app/api/api_exception.h"
#include "app/transport/encrypted_http_errors.h"

namespace {

// The service also names an unknown action in its message under other codes, and says no more
// than that text; this is the one place that reads it.
bool serviceNamesUnknownAction(const QString& serviceText)
{
    return serviceText.contains(QStringLiteral("未知的 Action")); // cjk-ok: the service's wording
}

} // namespace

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
        return e.serviceCode() == 1004
            || serviceNamesUnknownAction(e.problem() == EncryptedHttpProblem::serviceStated ? e.message() : e.serviceMessage());
    } catch (const AppError&) {
        // The client's own errors say what they are by type and code.
        return false;
    } catch (const std::exception& e) {
        // A foreign error has only its text, which may carry the service's code as "(1004)".
        const QString text = QString::fromUtf8(e.what());
        return serviceNamesUnknownAction(text) || text.contains(QStringLiteral("(1004)"));
    } catch (...) {
        return false;
    }
}
