// Subscriptions added by URL: the service's preview of what a URL holds, and the add that
// turns it (or, without a preview, the URL itself) into a subscription of the airport.

#include "app/routing/rule_sets/rule_subscriptions.h"

#include "app/log/secure_logger.h"
#include "app/routing/routing_errors.h"

Future<RuleSubscriptionPreview> RuleSubscriptions::preview(const QString& url)
{
    // Not serialized: a preview changes nothing, so it need not wait for list changes.
    return toFuture(previewTask(currentScope(), url));
}

QCoro::Task<RuleSubscriptionPreview> RuleSubscriptions::previewTask(RuleSubscriptionScope scope, QString url)
{
    QPointer<RuleSubscriptions> self(this);
    co_await loadInScope(scope);
    RuleSubscriptionPreview result = co_await m_api.previewRuleSubscription(url);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
    co_return result;
}

Future<RuleSubscription> RuleSubscriptions::add(
    RuleSubscriptionAction action, const QString& name, const std::optional<QString>& previewId, const QString& url)
{
    const RuleSubscriptionScope scope = currentScope();
    return runSerialized<RuleSubscription>(scope, QStringLiteral("metadata"),
        [this, scope, action, name, previewId, url] { return addTask(scope, action, name, previewId, url); });
}

QCoro::Task<RuleSubscription> RuleSubscriptions::addTask(
    RuleSubscriptionScope scope, RuleSubscriptionAction action, QString name, std::optional<QString> previewId, QString url)
{
    QPointer<RuleSubscriptions> self(this);
    co_await loadInScope(scope);
    const QString airport = scope.airportId;
    if (airport.isEmpty())
        throw RuleStateError(QStringLiteral("No airport context — cannot add subscription"));
    const RuleSubscription added = co_await m_api.addRuleSubscription(url, action, name, previewId);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);

    co_await storeSubscription(scope, airport, added.id, added);
    appLog(QStringLiteral("[RuleSubscriptions] added %1 (%2) for airport=%3 entries=%4 sha256=%5…")
               .arg(added.id, added.name, airport, QString::number(added.entryCount), added.sha256.left(16)));
    co_return RuleSubscription(added);
}

QCoro::Task<void> RuleSubscriptions::storeSubscription(
    RuleSubscriptionScope scope, QString airportId, QString replaced, RuleSubscription subscription)
{
    QPointer<RuleSubscriptions> self(this);
    RuleSubscriptionList list = m_subscriptions.value(airportId);
    list.removeIf([&](const RuleSubscription& s) { return s.id == replaced; });
    list.append(subscription);
    m_subscriptions.insert(airportId, list);
    recomputeUsage(airportId);
    notifyChanged(airportId);
    co_await saveMetadata(scope, airportId);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
}
