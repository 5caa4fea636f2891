#include "app/routing/rule_sets/rule_subscription_errors.h"

#include "app/routing/routing_errors.h"

#include <QRegularExpression>

std::optional<int> serviceErrorCode(const std::exception_ptr& error)
{
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const RuleSubscriptionException& e) {
        return static_cast<int>(e.serviceCode());
    } catch (...) {
    }
    static const QRegularExpression inParentheses(QStringLiteral("\\((\\d{3,5})\\)"));
    const QRegularExpressionMatch m = inParentheses.match(describeException(error));
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1).toInt();
}

bool isScopeChange(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RuleSubscriptionScopeChanged&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isUnknownOperation(const std::exception_ptr& error)
{
    return serviceErrorCode(error) == 1004;
}

LocalRuleDraftSyncState uploadSyncStateFor(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RuleSubscriptionCloudUnsupported&) {
        return LocalRuleDraftSyncState::cloudUnsupported;
    } catch (...) {
    }
    return isUnknownOperation(error) ? LocalRuleDraftSyncState::cloudUnsupported : LocalRuleDraftSyncState::syncing;
}

QString ruleErrorText(const std::exception_ptr& error)
{
    return routingErrorText(error);
}
