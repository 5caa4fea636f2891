// What the detail page of one group does: find the record it shows, refresh groups from their
// upstream, remove a group, and turn a group or a default group into one the user edits.

#include "app/routing/rule_sets/rule_subscriptions.h"

#include "app/log/secure_logger.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_subscription_list_reply.h"
#include "app/routing/rule_text.h"

#include <QFile>

namespace {

void ruleSubscriptionsDetailLog(const QString& line)
{
    appLog(QStringLiteral("[RuleSubscriptions] ") + line);
}

QString withoutDefaultPrefix(const QString& id)
{
    return id.startsWith(QStringLiteral("default:")) ? id.mid(8) : id;
}

// The "was_updated" of every "subscriptions" item with a non-empty id; false when missing.
QHash<QString, bool> wasUpdatedMap(const Json& reply)
{
    QHash<QString, bool> map;
    const auto subs = reply.find("subscriptions");
    if (subs == reply.end() || !subs->is_array())
        return map;
    for (const Json& item : *subs) {
        if (!item.is_object())
            continue;
        const auto id = item.find("id");
        if (id == item.end() || !id->is_string())
            continue;
        const QString trimmed = trimmedText(QString::fromStdString(id->get<std::string>()));
        if (trimmed.isEmpty())
            continue;
        const auto updated = item.find("was_updated");
        map.insert(trimmed, updated != item.end() && updated->is_boolean() && updated->get<bool>());
    }
    return map;
}

} // namespace

std::optional<RuleSubscription> RuleSubscriptions::findForDetail(const QString& id) const
{
    if (trimmedText(id).isEmpty())
        return std::nullopt;
    const QString airport = m_account.currentAirportId();
    if (const RuleSubscription* s = findSubscription(m_subscriptions.value(airport), id))
        return *s;
    for (const RuleSubscription& g : m_defaultGroups.value(airport))
        if (g.id == id || defaultGroupIdOf(g) == id)
            return g;
    return std::nullopt;
}

Future<RuleSubscriptionsRefreshed> RuleSubscriptions::refreshSubscriptions(const QStringList& ids)
{
    const RuleSubscriptionScope scope = currentScope();
    return runSerialized<RuleSubscriptionsRefreshed>(
        scope, QStringLiteral("metadata"), [this, scope, ids] { return refreshSubscriptionsTask(scope, ids); });
}

QCoro::Task<RuleSubscriptionsRefreshed> RuleSubscriptions::refreshSubscriptionsTask(RuleSubscriptionScope scope, QStringList ids)
{
    QPointer<RuleSubscriptions> self(this);
    co_await loadInScope(scope);
    const Json reply = co_await m_api.refreshRuleSubscriptions(ids);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
    const QString airport = scope.airportId;
    const RuleSubscriptionListReply listing = RuleSubscriptionListReply::fromJson(reply);
    const qsizetype dropped = std::count_if(listing.subscriptions.cbegin(), listing.subscriptions.cend(),
        [](const RuleSubscription& s) { return trimmedText(s.id).isEmpty(); });
    if (dropped > 0)
        ruleSubscriptionsDetailLog(QStringLiteral("dropped ") + QString::number(dropped)
            + QStringLiteral(" corrupt empty-id metadata row(s) for airport=") + airport);
    applyListing(scope, listing);
    co_await saveMetadata(scope, airport);
    co_await saveDefaults(scope, airport);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
    co_return RuleSubscriptionsRefreshed { m_subscriptions.value(airport), wasUpdatedMap(reply) };
}

Future<void> RuleSubscriptions::remove(const QString& id)
{
    const RuleSubscriptionScope scope = currentScope();
    return runSerialized<void>(scope, QStringLiteral("metadata"), [this, scope, id] { return removeTask(scope, id); });
}

QCoro::Task<void> RuleSubscriptions::removeTask(RuleSubscriptionScope scope, QString id)
{
    QPointer<RuleSubscriptions> self(this);
    co_await loadInScope(scope);
    const QString airport = scope.airportId;
    RuleSubscriptionList list = m_subscriptions.value(airport);

    if (const PendingRuleCreation* draft = findPendingCreation(airport, id)) {
        // Only on this machine: nothing to tell the service.
        const QString operationId = draft->operationId;
        m_pendingCreations[airport].removeIf([&](const PendingRuleCreation& c) { return c.localId == id; });
        m_uploadSyncStates.remove(id);
        completeWaiter(operationId, std::nullopt);
        list.removeIf([&](const RuleSubscription& s) { return s.id == id; });
        m_subscriptions.insert(airport, list);
        m_entries.remove(id);
        recomputeUsage(airport);
        notifyChanged(airport);
        co_await savePendingCreates(scope, airport);
        co_await saveMetadata(scope, airport);
        if (!self)
            throw RuleSubscriptionScopeChanged();
        requireScope(scope);
        co_return;
    }

    if (trimmedText(id).isEmpty()) {
        list.removeIf([](const RuleSubscription& s) { return trimmedText(s.id).isEmpty(); });
        m_subscriptions.insert(airport, list);
        notifyChanged(airport);
        co_await saveMetadata(scope, airport);
        ruleSubscriptionsDetailLog(QStringLiteral("removed local corrupt empty-id metadata for airport=") + airport);
        co_return;
    }

    co_await m_api.removeRuleSubscription(id);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
    list = m_subscriptions.value(airport);
    list.removeIf([&](const RuleSubscription& s) { return s.id == id; });
    m_subscriptions.insert(airport, list);
    m_entries.remove(id);
    // Queued edits of the group can never be taken now; kept, they would be sent on every
    // replay and refused.
    QStringList dropped;
    m_pendingMutations[airport].removeIf([&](const PendingRuleMutation& m) {
        if (m.subscriptionId != id)
            return false;
        dropped.append(m.operationId);
        return true;
    });
    for (const QString& operationId : std::as_const(dropped))
        completeWaiter(operationId, std::nullopt);
    recomputeUsage(airport);
    notifyChanged(airport);
    co_await saveMetadata(scope, airport);
    if (!dropped.isEmpty())
        co_await savePendingOperations(scope, airport);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    try {
        const QString cached = blobCachePath(id);
        if (QFile::exists(cached))
            QFile::remove(cached);
    } catch (...) {
        // A blob left behind is only disk space; the record is gone.
    }
    ruleSubscriptionsDetailLog(QStringLiteral("removed ") + id + QStringLiteral(" for airport=") + airport);
}

Future<RuleSubscription> RuleSubscriptions::forkSubscription(const QString& id)
{
    const RuleSubscriptionScope scope = currentScope();
    return runSerialized<RuleSubscription>(
        scope, QStringLiteral("metadata"), [this, scope, id] { return forkSubscriptionTask(scope, id); });
}

QCoro::Task<RuleSubscription> RuleSubscriptions::forkSubscriptionTask(RuleSubscriptionScope scope, QString id)
{
    QPointer<RuleSubscriptions> self(this);
    co_await loadInScope(scope);
    const RuleSubscription reply = co_await m_api.forkRuleSubscription(id);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
    co_return co_await storeFork(scope, id, reply);
}

Future<RuleSubscription> RuleSubscriptions::forkDefaultGroup(const QString& groupId)
{
    const RuleSubscriptionScope scope = currentScope();
    return runSerialized<RuleSubscription>(
        scope, QStringLiteral("metadata"), [this, scope, groupId] { return forkDefaultGroupTask(scope, groupId); });
}

QCoro::Task<RuleSubscription> RuleSubscriptions::forkDefaultGroupTask(RuleSubscriptionScope scope, QString groupId)
{
    QPointer<RuleSubscriptions> self(this);
    co_await loadInScope(scope);
    const std::optional<RuleSubscription> shown = findForDetail(groupId);
    const QString group = shown ? defaultGroupIdOf(*shown) : withoutDefaultPrefix(groupId);
    const RuleSubscription reply = co_await m_api.forkDefaultRuleGroup(group);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
    if (trimmedText(reply.id).isEmpty())
        throw RuleStateError(QStringLiteral("fork_default_rule_group returned empty id"));
    co_return co_await storeFork(scope, reply.id, reply);
}

QCoro::Task<RuleSubscription> RuleSubscriptions::storeFork(RuleSubscriptionScope scope, QString id, RuleSubscription reply)
{
    QPointer<RuleSubscriptions> self(this);
    const QString airport = scope.airportId;
    RuleSubscriptionList list = m_subscriptions.value(airport);
    const RuleSubscription merged = upsertSubscriptionReply(
        list, id, reply, std::nullopt, RuleSubscriptionSource::userManaged, UpsertKeep { true, true, true, false });
    list.removeIf([&](const RuleSubscription& s) { return s.id == id || s.id == merged.id; });
    list.append(merged);
    m_subscriptions.insert(airport, list);
    recomputeUsage(airport);
    notifyChanged(airport);
    co_await saveMetadata(scope, airport);
    if (!self)
        throw RuleSubscriptionScopeChanged();
    requireScope(scope);
    co_return RuleSubscription(merged);
}
