/*
 * Collects the airport's rules and the user's rule sets and hands them on in two forms: typed
 * values for the section builder, and JSON for the core service. The public calls that wait wrap a
 * private coroutine in a Future, and these coroutines share two sources, rulesForConnectTask() and
 * ruleSetsTask(). In both, "none" is kept apart from an empty list all the way to the result.
 */
#include "app/routing/routing_core_port.h"

#include "app/log/secure_logger.h"
#include "app/routing/routing_process_services.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rules/geo_diag.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/section/core_routing_hooks.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"

namespace {

// The keys of AirportRuleSnapshot::lists(), in that order.
constexpr std::array<const char*, 6> kListKeys { "direct_domains", "direct_ips", "block_domains", "proxy_domains", "block_ips",
    "proxy_ips" };

Json textList(const QStringList& items)
{
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json list = Json::array();
    for (const QString& item : items)
        list.push_back(item.toStdString());
    return list;
}

// The rule sets in the configuration builder's form.
QList<UserRuleSubscription> forBuilder(const QList<RuleSubscriptionRouting>& ruleSets)
{
    QList<UserRuleSubscription> subscriptions;
    // Only the id and the rules are carried over; the default action appears in the JSON form
    // alone.
    for (const RuleSubscriptionRouting& ruleSet : ruleSets)
        subscriptions.push_back({ ruleSet.subscriptionId, ruleSet.rules });
    return subscriptions;
}

} // namespace

RoutingCorePort::RoutingCorePort(Neighbours neighbours)
    : m_n(std::move(neighbours))
{
}

std::shared_ptr<RoutingCorePort> RoutingCorePort::forProcess()
{
    // Creating the port builds no routing service: the first two functions install the services
    // when they are first called.
    return std::make_shared<RoutingCorePort>(
        Neighbours { []() -> RoutingRules& { return RoutingProcessServices::ensureInstalled().rules(); },
            []() -> RuleSubscriptions& { return RoutingProcessServices::ensureInstalled().subscriptions(); },
            [](const Json& capabilities) { GeoDiag::instance().check(capabilities); }, &buildCoreRoutingForCore });
}

Future<CoreRoutingPort::SectionBuild> RoutingCorePort::gatherRouting()
{
    return toFuture(gatherRoutingTask());
}

// Gathering and building are separate steps. The waiting is done here, and the returned function
// later adds the session's values and builds without waiting. If the rule sets fail to load, the
// exception leaves this task and no such function is returned.
QCoro::Task<CoreRoutingPort::SectionBuild> RoutingCorePort::gatherRoutingTask()
{
    const std::optional<AirportRuleSnapshot> rules = co_await rulesForConnectTask();
    const std::optional<QList<RuleSubscriptionRouting>> ruleSets = co_await ruleSetsTask();
    std::optional<QList<UserRuleSubscription>> subscriptions;
    if (ruleSets)
        subscriptions = forBuilder(*ruleSets);
    // Captures copies and not this object, so it can be called after the task has ended, and again
    // for another session with the same rules.
    co_return [build = m_n.buildSection, rules, subscriptions](const SessionRouting& session) {
        CoreRoutingInputs inputs;
        inputs.chainExitActive = session.chainExitActive;
        // True in rule mode and false in every other mode.
        inputs.blockAds = session.routeMode == RouteMode::rule;
        inputs.routeMode = session.routeMode;
        inputs.capability = session.capability;
        inputs.airportRules = rules;
        inputs.userRuleSubscriptions = subscriptions;
        return build(inputs);
    };
}

Future<std::optional<AirportRuleSnapshot>> RoutingCorePort::rulesForConnect()
{
    return toFuture(rulesForConnectTask());
}

QCoro::Task<std::optional<AirportRuleSnapshot>> RoutingCorePort::rulesForConnectTask()
{
    const std::optional<AirportRuleSnapshot> rules = co_await m_n.rules().rulesForConnect();
    if (!rules)
        co_return std::nullopt;
    // The disabled groups are read after the wait, so a group switched off while the rules were
    // being fetched is already left out.
    co_return rules->withoutDisabledGroups(m_n.subscriptions().disabledDefaultGroupIds());
}

// Every path to the rule sets goes through here, so a failure is logged in one place and still
// reaches the caller.
QCoro::Task<std::optional<QList<RuleSubscriptionRouting>>> RoutingCorePort::ruleSetsTask()
{
    std::optional<QList<RuleSubscriptionRouting>> ruleSets;
    try {
        ruleSets = co_await m_n.subscriptions().snapshotForCore();
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] user subscription snapshot failed: ") + describeException(std::current_exception()));
        throw;
    }
    co_return ruleSets;
}

Future<std::optional<Json>> RoutingCorePort::ruleSubscriptionSnapshot()
{
    return toFuture(ruleSubscriptionSnapshotTask());
}

QCoro::Task<std::optional<Json>> RoutingCorePort::ruleSubscriptionSnapshotTask()
{
    const std::optional<QList<RuleSubscriptionRouting>> ruleSets = co_await ruleSetsTask();
    if (!ruleSets)
        co_return std::nullopt;
    // An empty but present list becomes [], while no list at all has returned none above.
    co_return ruleSetsToJson(*ruleSets);
}

Future<std::optional<QList<UserRuleSubscription>>> RoutingCorePort::userRuleSubscriptions()
{
    return toFuture(userRuleSubscriptionsTask());
}

QCoro::Task<std::optional<QList<UserRuleSubscription>>> RoutingCorePort::userRuleSubscriptionsTask()
{
    const std::optional<QList<RuleSubscriptionRouting>> ruleSets = co_await ruleSetsTask();
    if (!ruleSets)
        co_return std::nullopt;
    co_return forBuilder(*ruleSets);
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
    // The key is written even without a valid time, with null as its value.
    object["fetched_at"] = snapshot.fetchedAt.isValid() ? Json(snapshot.fetchedAt.toSecsSinceEpoch()) : Json();
    const auto lists = snapshot.lists();
    // Keys and lists are paired by position alone: index 0 goes under "direct_domains" and index 5
    // under "proxy_ips". A change to the order or number of lists() needs the same change in
    // kListKeys, which the loop indexes without a check of its own.
    for (size_t i = 0; i < lists.size(); ++i)
        object[kListKeys[i]] = textList(*lists[i]);
    return object;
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
