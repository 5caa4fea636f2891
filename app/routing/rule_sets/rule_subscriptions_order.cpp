// How the user's groups apply: their order, and switching a group or an airport default
// group on or off. Optimistic values go into the cache before the first request; a failed
// switch is rolled back only when nothing else changed the same value meanwhile.

#include "app/routing/rule_sets/rule_subscriptions.h"

#include "app/log/secure_logger.h"

namespace {

void ruleSubscriptionsOrderLog(const QString& line)
{
    appLog(QStringLiteral("[RuleSubscriptions] ") + line);
}

// The id may be the record's own id or the id of the default group it stands for, so callers can
// pass either. The first match wins, and -1 means the cache has no such record.
qsizetype indexMatching(const RuleSubscriptionList& list, const QString& id)
{
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].id == id || list[i].defaultGroupId == id)
            return i;
    return -1;
}

} // namespace

// The scope is taken when the user asks, not when the task starts, so a switch to another scope in
// between is noticed by the checks in reorderTask instead of renumbering the wrong airport's
// groups.
Future<void> RuleSubscriptions::reorder(const QStringList& ids)
{
    const RuleSubscriptionScope scope = currentScope();
    return runSerialized<void>(scope, QStringLiteral("metadata"), [this, scope, ids] { return reorderTask(scope, ids); });
}

// Builds the new order from the cache, sends one priority per named group and stores the order
// only once every request has succeeded. With cached groups A, B, C and ids B, X, A, group B gets
// 1, X is skipped, A gets 2, and C follows with its old priority.
QCoro::Task<void> RuleSubscriptions::reorderTask(RuleSubscriptionScope scope, QStringList ids)
{
    QPointer<RuleSubscriptions> self(this);
    co_await loadInScope(scope);
    const QString airport = scope.airportId;
    RuleSubscriptionList remaining = m_subscriptions.value(airport);
    RuleSubscriptionList ordered;
    QSet<QString> named;
    int position = 1;
    for (const QString& id : ids) {
        const qsizetype at = [&] {
            for (qsizetype i = 0; i < remaining.size(); ++i)
                if (remaining[i].id == id)
                    return i;
            return qsizetype(-1);
        }();
        if (at < 0)
            continue; // gone from the cache: skipped, no number used
        // Taking the group out of the remaining ones means a repeated id finds nothing the second
        // time, so it is skipped like an unknown id and no group appears twice.
        RuleSubscription moved = remaining.takeAt(at);
        moved.priority = position++;
        named.insert(moved.id);
        ordered.append(moved);
    }
    // Groups the caller did not name keep their relative order and their priority values behind
    // the named ones, and no request is sent for them.
    ordered += remaining;

    // co_await is not allowed inside a catch handler, so the failure is carried out of it and the
    // reload further down runs in ordinary code.
    std::exception_ptr firstFailure;
    for (const RuleSubscription& s : ordered) {
        // A group whose creation is still pending has only a local id that cannot be sent to the
        // service. Its new priority goes into the cache alone, and the creation replay later reads
        // it from there.
        if (!named.contains(s.id) || findPendingCreation(airport, s.id))
            continue;
        try {
            co_await m_api.updateRuleSubscription(s.id, std::nullopt, s.priority);
        } catch (...) {
            firstFailure = std::current_exception();
        }
        // The object may be destroyed while the request runs. The guarded pointer must be tested
        // after the wait and before any member is used.
        if (!self)
            throw RuleSubscriptionScopeChanged();
        // A scope change is not a failed save, so it leaves at once without a reload or a
        // RuleOrderNotSavedException.
        if (firstFailure && isScopeChange(firstFailure))
            std::rethrow_exception(firstFailure);
        requireScope(scope);
        if (firstFailure)
            break;
    }
    if (!firstFailure) {
        // Unlike the switches below, the order is not shown in advance: the cache still holds the
        // old order until this point.
        m_subscriptions.insert(airport, ordered);
        notifyChanged(airport);
        co_await saveMetadata(scope, airport);
        co_return;
    }
    // The service's own order, with the priorities it already took, replaces the cache.
    std::exception_ptr reloadFailure;
    try {
        co_await listFromService(scope, true);
    } catch (...) {
        reloadFailure = std::current_exception();
    }
    if (!self)
        throw RuleSubscriptionScopeChanged();
    if (reloadFailure) {
        if (!isScopeCurrent(scope))
            throw RuleSubscriptionScopeChanged();
        ruleSubscriptionsOrderLog(QStringLiteral("reorder failed and authoritative refresh also failed: ") + ruleErrorText(reloadFailure));
    }
    // Thrown even when the reload worked, because the requested order was not fully taken. The
    // text is that of the first failure; a failed reload is only logged.
    throw RuleOrderNotSavedException(ruleErrorText(firstFailure));
}

Future<RuleSubscription> RuleSubscriptions::setEnabled(bool enabled, const QString& id)
{
    const RuleSubscriptionScope scope = currentScope();
    return runSerialized<RuleSubscription>(
        scope, QStringLiteral("metadata"), [this, scope, enabled, id] { return setEnabledTask(scope, enabled, id); });
}

// Shows the new value at once, asks the service, then either merges the reply or puts the old
// record back. A group missing from the cache is still sent to the service, but then there is
// nothing to show early or to roll back.
QCoro::Task<RuleSubscription> RuleSubscriptions::setEnabledTask(RuleSubscriptionScope scope, bool enabled, QString id)
{
    QPointer<RuleSubscriptions> self(this);
    co_await loadInScope(scope);
    const QString airport = scope.airportId;
    RuleSubscriptionList list = m_subscriptions.value(airport);
    const qsizetype at = indexMatching(list, id);
    std::optional<RuleSubscription> before;
    if (at >= 0) {
        before = list[at];
        list[at].enabled = enabled;
        m_subscriptions.insert(airport, list);
        notifyChanged(airport);
    }
    // The caller may have passed a default group id, while the request needs the record's own id.
    const QString recordId = before ? before->id : id;
    RuleSubscription reply;
    std::exception_ptr failure;
    try {
        reply = co_await m_api.updateRuleSubscription(recordId, enabled, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw RuleSubscriptionScopeChanged();
    if (failure) {
        if (isScopeChange(failure))
            std::rethrow_exception(failure);
        requireScope(scope);
        if (before) {
            RuleSubscriptionList now = m_subscriptions.value(airport);
            for (RuleSubscription& s : now) {
                // The cache is read again because it may have changed during the request. The old
                // record returns only while the value is still the one set here: after a failed
                // switch to on, a record that is already off again is left alone.
                if (s.id == before->id && s.enabled == enabled) {
                    s = *before;
                    m_subscriptions.insert(airport, now);
                    notifyChanged(airport);
                    break;
                }
            }
        }
        std::rethrow_exception(failure);
    }
    requireScope(scope);
    RuleSubscriptionList now = m_subscriptions.value(airport);
    const RuleSubscription merged
        = upsertSubscriptionReply(now, recordId, reply, enabled, std::nullopt, UpsertKeep { false, false, false, true });
    co_await storeSubscription(scope, airport, recordId, merged);
    co_return merged;
}

Future<void> RuleSubscriptions::setDefaultGroupEnabled(bool enabled, const QString& groupId)
{
    const RuleSubscriptionScope scope = currentScope();
    return runSerialized<void>(
        scope, QStringLiteral("metadata"), [this, scope, enabled, groupId] { return setDefaultGroupEnabledTask(scope, enabled, groupId); });
}

// Works like setEnabledTask but on the airport's default groups, and an unknown group ends quietly
// without a request. The record can be found by its own id or by its default group id, while the
// request uses the latter.
QCoro::Task<void> RuleSubscriptions::setDefaultGroupEnabledTask(RuleSubscriptionScope scope, bool enabled, QString groupId)
{
    QPointer<RuleSubscriptions> self(this);
    co_await loadInScope(scope);
    const QString airport = scope.airportId;
    RuleSubscriptionList groups = m_defaultGroups.value(airport);
    qsizetype at = -1;
    for (qsizetype i = 0; i < groups.size(); ++i)
        if (groups[i].id == groupId || defaultGroupIdOf(groups[i]) == groupId)
            at = i;
    if (at < 0)
        co_return;
    const RuleSubscription before = groups[at];
    groups[at].enabled = enabled;
    m_defaultGroups.insert(airport, groups);
    notifyChanged(airport);
    std::exception_ptr failure;
    try {
        co_await m_api.setDefaultRuleGroupEnabled(defaultGroupIdOf(before), enabled);
        if (!self)
            throw RuleSubscriptionScopeChanged();
        requireScope(scope);
        m_defaultGroupsKnown.insert(airport);
        co_await saveDefaults(scope, airport);
        if (!self)
            throw RuleSubscriptionScopeChanged();
        requireScope(scope);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!self || isScopeChange(failure))
            std::rethrow_exception(failure);
        requireScope(scope);
        RuleSubscriptionList now = m_defaultGroups.value(airport);
        for (RuleSubscription& g : now) {
            if (g.id == before.id && g.enabled == enabled) {
                g = before;
                m_defaultGroups.insert(airport, now);
                notifyChanged(airport);
                break;
            }
        }
        std::rethrow_exception(failure);
    }
    // Disabled default groups leave the airport rules used for connecting.
    if (m_refreshRoutingRules) {
        // The refresh is started but not awaited, so the switch completes without it. An error
        // there is logged and does not undo the switch.
        Future<void> refresh = m_refreshRoutingRules();
        refresh.onReady([refresh] {
            if (refresh.hasError())
                ruleSubscriptionsOrderLog(QStringLiteral("post-toggle routing_rules refresh failed: ") + ruleErrorText(refresh.error())
                    + QStringLiteral(" — UI shows updated toggle but routing rules cache may lag until the next refresh cycle"));
        });
    }
}
