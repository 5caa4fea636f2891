/*
 * Turns rule-set calls into requests on the TarnV2Api facade and reads the replies back into
 * records. Some operations use a facade method of their own; the others fill a JSON object and
 * pass it to ruleQuery with an operation name. Nothing is cached or caught here, so an exception
 * from an awaited call reaches whoever awaits the task. The object holds just a reference to the
 * facade, which has to outlive it and its pending tasks.
 */
#include "app/routing/rule_sets/tarn_rule_set_api.h"

#include "app/api/tarn_v2_api.h"

namespace {

// The subscription object of a reply: its "subscription" member, else the reply itself.
RuleSubscription tarnRuleSetApiSubscriptionOf(const Json& reply)
{
    // find gives end() for a reply that is not an object, so such a reply goes whole to fromJson.
    // So does one whose member has another type, such as {"subscription": null}.
    const auto sub = reply.find("subscription");
    return RuleSubscription::fromJson(sub != reply.end() && sub->is_object() ? *sub : reply);
}

// The value of "accept_twrb_versions" for the refresh and fork requests. previewRuleSubscription
// and addRuleSubscription spell out the same list, so a change has to be made there too if the
// five requests are to agree.
Json twrbVersions()
{
    return Json::array({ 1, 2 });
}

} // namespace

TarnRuleSetApi::TarnRuleSetApi(TarnV2Api& api)
    : m_api(api)
{
}

QCoro::Task<RuleSubscriptionListReply> TarnRuleSetApi::listRuleSubscriptions()
{
    co_return RuleSubscriptionListReply::fromJson(co_await m_api.listRuleSubscriptions());
}

QCoro::Task<RuleSubscription> TarnRuleSetApi::updateRuleEntries(
    QString id, QString operationId, RuleEntryList add, QStringList remove, RuleEntryList update)
{
    // Additions and updates travel as JSON entries, removals as plain strings; operationId is
    // passed on as the caller gave it.
    co_return RuleSubscription::fromJson(
        co_await m_api.updateRuleEntries(id, operationId, ruleEntriesToJson(add), remove, ruleEntriesToJson(update)));
}

QCoro::Task<RuleSubscription> TarnRuleSetApi::createRuleSubscriptionFromEntries(
    QString operationId, QString name, RuleSubscriptionAction defaultAction, RuleEntryList entries)
{
    co_return RuleSubscription::fromJson(
        co_await m_api.createRuleSubscriptionFromEntries(operationId, name, wireText(defaultAction), ruleEntriesToJson(entries)));
}

QCoro::Task<void> TarnRuleSetApi::removeRuleSubscription(QString id)
{
    co_await m_api.removeRuleSubscription(id);
}

QCoro::Task<Json> TarnRuleSetApi::refreshRuleSubscriptions(QStringList ids)
{
    // Starting from an array rather than a default Json value makes an empty ids list go out as []
    // and not as null.
    Json list = Json::array();
    for (const QString& id : ids)
        list.push_back(id.toStdString());
    Json params = Json::object();
    params["ids"] = list;
    params["accept_twrb_versions"] = twrbVersions();
    // The reply is handed back as raw JSON, so its reading is left to the caller.
    co_return co_await m_api.ruleQuery(QStringLiteral("user.refresh_rule_subscriptions"), params);
}

QCoro::Task<RuleSubscription> TarnRuleSetApi::forkRuleSubscription(QString id)
{
    Json params = Json::object();
    params["id"] = id.toStdString();
    params["accept_twrb_versions"] = twrbVersions();
    co_return tarnRuleSetApiSubscriptionOf(co_await m_api.ruleQuery(QStringLiteral("user.fork_rule_subscription"), params));
}

QCoro::Task<RuleSubscription> TarnRuleSetApi::forkDefaultRuleGroup(QString groupId)
{
    Json params = Json::object();
    params["group_id"] = groupId.toStdString();
    params["accept_twrb_versions"] = twrbVersions();
    co_return tarnRuleSetApiSubscriptionOf(co_await m_api.ruleQuery(QStringLiteral("user.fork_default_rule_group"), params));
}

QCoro::Task<Json> TarnRuleSetApi::previewRuleEntries(QStringList hosts)
{
    Json list = Json::array();
    for (const QString& host : hosts)
        list.push_back(host.toStdString());
    co_return co_await m_api.previewRuleEntries(list);
}

QCoro::Task<RuleSubscriptionPreview> TarnRuleSetApi::previewRuleSubscription(QString url)
{
    Json params = Json::object();
    params["url"] = url.toStdString();
    params["accept_twrb_versions"] = Json::array({ 1, 2 });
    co_return RuleSubscriptionPreview::fromJson(co_await m_api.ruleQuery(QStringLiteral("user.preview_rule_subscription"), params));
}

QCoro::Task<RuleSubscription> TarnRuleSetApi::addRuleSubscription(
    QString url, RuleSubscriptionAction defaultAction, QString name, std::optional<QString> previewId)
{
    Json params = Json::object();
    params["url"] = url.toStdString();
    params["default_action"] = wireText(defaultAction).toStdString();
    params["name"] = name.toStdString();
    params["accept_twrb_versions"] = Json::array({ 1, 2 });
    // An empty preview id is treated like an absent one: the key is left out instead of being sent
    // as "".
    if (previewId && !previewId->isEmpty())
        params["preview_id"] = previewId->toStdString();
    co_return tarnRuleSetApiSubscriptionOf(co_await m_api.ruleQuery(QStringLiteral("user.add_rule_subscription"), params));
}

QCoro::Task<RuleSubscription> TarnRuleSetApi::updateRuleSubscription(QString id, std::optional<bool> enabled, std::optional<int> priority)
{
    Json params = Json::object();
    params["id"] = id.toStdString();
    // The tests ask whether a value was given, not what it is. With enabled absent and priority 0
    // the request holds "id" and "priority": 0; with enabled false it holds "enabled": false.
    if (enabled)
        params["enabled"] = *enabled;
    if (priority)
        params["priority"] = *priority;
    co_return tarnRuleSetApiSubscriptionOf(co_await m_api.ruleQuery(QStringLiteral("user.update_rule_subscription"), params));
}

QCoro::Task<void> TarnRuleSetApi::setDefaultRuleGroupEnabled(QString groupId, bool enabled)
{
    Json params = Json::object();
    params["group_id"] = groupId.toStdString();
    params["enabled"] = enabled;
    co_await m_api.ruleQuery(QStringLiteral("user.set_default_rule_group_enabled"), params);
}

QCoro::Task<RuleEntryPage> TarnRuleSetApi::listRuleEntries(
    QString id, std::optional<QString> cursor, std::optional<int> limit, std::optional<RuleEntryAction> action)
{
    Json params = Json::object();
    params["id"] = id.toStdString();
    // Unlike the preview id above, a cursor that is present but empty is still sent.
    if (cursor)
        params["cursor"] = cursor->toStdString();
    if (limit)
        params["limit"] = *limit;
    if (action)
        params["action"] = wireText(*action).toStdString();
    co_return RuleEntryPage::fromJson(co_await m_api.ruleQuery(QStringLiteral("user.list_rule_entries"), params));
}
