#include "app/routing/routing_core_port.h"

#include "app/log/secure_logger.h"
#include "app/routing/routing_process_services.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rule_text.h"
#include "app/routing/rules/geo_diag.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/section/core_routing_hooks.h"
#include "app/runtime/app_error.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"

namespace {

// The keys of AirportRuleSnapshot::lists(), in that order.
constexpr std::array<const char*, 6> kListKeys { "direct_domains", "direct_ips", "block_domains", "proxy_domains", "block_ips",
    "proxy_ips" };

Json textList(const QStringList& items)
{
    Json list = Json::array();
    for (const QString& item : items)
        list.push_back(item.toStdString());
    return list;
}

} // namespace

RoutingCorePort::RoutingCorePort(Neighbours neighbours)
    : m_n(std::move(neighbours))
{
}

std::shared_ptr<RoutingCorePort> RoutingCorePort::forProcess()
{
    return std::make_shared<RoutingCorePort>(
        Neighbours { []() -> RoutingRules& { return RoutingProcessServices::ensureInstalled().rules(); },
            []() -> RuleSubscriptions& { return RoutingProcessServices::ensureInstalled().subscriptions(); },
            [](const Json& capabilities) { GeoDiag::instance().check(capabilities); }, &buildCoreRoutingForCore });
}

Future<std::optional<Json>> RoutingCorePort::rulesForConnect()
{
    return toFuture(rulesForConnectTask());
}

QCoro::Task<std::optional<Json>> RoutingCorePort::rulesForConnectTask()
{
    const std::optional<AirportRuleSnapshot> rules = co_await m_n.rules().rulesForConnect();
    if (!rules)
        co_return std::nullopt;
    co_return snapshotToJson(rules->withoutDisabledGroups(m_n.subscriptions().disabledDefaultGroupIds()));
}

Future<std::optional<Json>> RoutingCorePort::ruleSubscriptionSnapshot()
{
    return toFuture(ruleSubscriptionSnapshotTask());
}

QCoro::Task<std::optional<Json>> RoutingCorePort::ruleSubscriptionSnapshotTask()
{
    std::optional<QList<RuleSubscriptionRouting>> ruleSets;
    try {
        ruleSets = co_await m_n.subscriptions().snapshotForCore();
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] user subscription snapshot failed: ") + describeException(std::current_exception()));
        throw;
    }
    if (!ruleSets)
        co_return std::nullopt;
    co_return ruleSetsToJson(*ruleSets);
}

Json RoutingCorePort::buildCoreRouting(const RoutingInputs& inputs)
{
    return m_n.buildRouting(inputs);
}

void RoutingCorePort::geoDiagCheck(const Json& capabilities)
{
    m_n.geoCheck(capabilities);
}

Json RoutingCorePort::snapshotToJson(const AirportRuleSnapshot& snapshot)
{
    Json object = Json::object();
    object["version"] = snapshot.version.toStdString();
    object["airport_id"] = snapshot.airportId.toStdString();
    object["fetched_at"] = snapshot.fetchedAt.isValid() ? Json(snapshot.fetchedAt.toSecsSinceEpoch()) : Json();
    const auto lists = snapshot.lists();
    for (size_t i = 0; i < lists.size(); ++i)
        object[kListKeys[i]] = textList(*lists[i]);
    return object;
}

AirportRuleSnapshot RoutingCorePort::snapshotFromJson(const Json& object)
{
    AirportRuleSnapshot snapshot;
    if (!object.is_object())
        return snapshot;
    snapshot.version = jsonText(jsonEntry(object, "version")).value_or(QString());
    snapshot.airportId = jsonText(jsonEntry(object, "airport_id")).value_or(QString());
    const Json* fetched = jsonEntry(object, "fetched_at");
    if (fetched && fetched->is_number_integer())
        snapshot.fetchedAt = QDateTime::fromSecsSinceEpoch(fetched->get<qint64>(), Qt::UTC).toLocalTime();
    const auto lists = snapshot.lists();
    for (size_t i = 0; i < lists.size(); ++i)
        *lists[i] = normalizedRuleList(jsonEntry(object, kListKeys[i]));
    return snapshot;
}

Json RoutingCorePort::ruleSetsToJson(const QList<RuleSubscriptionRouting>& ruleSets)
{
    Json list = Json::array();
    for (const RuleSubscriptionRouting& ruleSet : ruleSets) {
        Json record = Json::object();
        record["default_action"] = wireText(ruleSet.action).toStdString();
        record["subscription_id"] = ruleSet.subscriptionId.toStdString();
        record["rules"] = snapshotToJson(ruleSet.rules);
        list.push_back(std::move(record));
    }
    return list;
}

QList<RuleSubscriptionRouting> RoutingCorePort::ruleSetsFromJson(const Json& list)
{
    QList<RuleSubscriptionRouting> ruleSets;
    if (!list.is_array())
        return ruleSets;
    for (const Json& record : list) {
        if (!record.is_object())
            continue;
        RuleSubscriptionRouting ruleSet;
        ruleSet.action = parseRuleSubscriptionAction(jsonText(jsonEntry(record, "default_action")));
        ruleSet.subscriptionId = jsonText(jsonEntry(record, "subscription_id")).value_or(QString());
        if (const Json* rules = jsonEntry(record, "rules"))
            ruleSet.rules = snapshotFromJson(*rules);
        ruleSets.append(std::move(ruleSet));
    }
    return ruleSets;
}
