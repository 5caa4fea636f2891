/*
 * Builds the process's single set of routing services and publishes two of them as the instances
 * of their classes. ensureInstalled() does this on its first call; later calls return the same
 * set.
 */
#include "app/routing/routing_process_services.h"

#include "app/api/tarn_v2_api.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/routing/rule_sets/tarn_rule_set_api.h"
#include "app/routing/rules/airport_rule_blob_access.h"
#include "app/routing/rules/geo_capability.h"
#include "app/routing/rules/query_routing_rules_api.h"
#include "app/routing/rules/routing_rules.h"
#include "app/routing/rules/rule_blob_fetcher.h"
#include "app/routing/session_rule_account_context.h"
#include "app/storage/process_preferences.h"

#include <QStandardPaths>

namespace {

QString supportDirectory()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Qt answers an empty string when it cannot determine the location; that becomes an error here
    // and not an empty path.
    if (dir.isEmpty())
        throw RuleStateError(QStringLiteral("Application support directory unavailable"));
    return dir;
}

// The rule sets want the pack refreshed after a default-group switch; its result is not theirs.
QCoro::Task<void> refreshPack(RoutingRules& rules)
{
    co_await rules.refresh(true);
}

} // namespace

// The order of the members matters. Each is built from those above it, and destruction runs in
// reverse, so the subscriptions go before the rules, fetcher and client they refer to.
struct RoutingProcessServices::Parts {
    TarnRuleSetApi ruleSetClient { TarnV2Api::instance() };
    RuleBlobFetcher fetcher { AirportRuleBlobAccess::production() };
    RoutingRules rules { SessionRuleAccountContext::production(), QueryRoutingRulesApi::production(), fetcher, GeoCapability::instance(),
        &supportDirectory };
    // The callback captures this, which stays valid because Parts lives on the heap and is never
    // moved.
    RuleSubscriptions subscriptions { RuleSubscriptions::Neighbours { SessionRuleAccountContext::production(), ruleSetClient,
        ProcessPreferences::source(), fetcher, &supportDirectory, [this] { return toFuture(refreshPack(rules)); } } };
};

RoutingProcessServices::RoutingProcessServices()
    : m_parts(std::make_unique<Parts>())
{
    RoutingRules::setInstance(&m_parts->rules);
    RuleSubscriptions::setInstance(&m_parts->subscriptions);
}

RoutingProcessServices::~RoutingProcessServices()
{
    // This body runs before m_parts is destroyed, so the instance pointers are cleared while their
    // objects still exist.
    RoutingRules::setInstance(nullptr);
    RuleSubscriptions::setInstance(nullptr);
}

RoutingProcessServices& RoutingProcessServices::ensureInstalled()
{
    // A local static is constructed once, and if construction throws, the next call tries again.
    static RoutingProcessServices services;
    return services;
}

RoutingRules& RoutingProcessServices::rules() const
{
    return m_parts->rules;
}

RuleSubscriptions& RoutingProcessServices::subscriptions() const
{
    return m_parts->subscriptions;
}
