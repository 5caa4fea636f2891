#pragma once

// The routing rules as the core service and the configuration builder take them for a
// connect or a routing reload: the airport's pack without the default groups the user
// disabled, the user's enabled rule sets with their materialized rules, the routing section
// built from both, and the geographic-data check of each fresh capabilities document.
//
// The rule sets as the core service hands them out (KilnCoreService.ruleSubscriptionSnapshot):
//   [{"default_action": "DIRECT"|"PROXY"|"REJECT", "subscription_id", "rules"}] in the rule
//   sets' order, "rules" = {"version", "airport_id", "fetched_at" (Unix seconds),
//   "direct_domains", "direct_ips", "block_domains", "proxy_domains", "block_ips", "proxy_ips"}.
//
// Threads: main thread.

#include "app/core/core_routing_port.h"
#include "app/routing/rule_sets/rule_subscription_entries.h"
#include "app/routing/rules/airport_rule_snapshot.h"
#include "app/routing/section/core_routing_inputs.h"

#include <qcoro/qcorotask.h>

#include <functional>

class RoutingRules;
class RuleSubscriptions;

class RoutingCorePort final : public CoreRoutingPort {
public:
    struct Neighbours {
        // Asked at each call: the services are installed after the core service exists.
        std::function<RoutingRules&()> rules;
        std::function<RuleSubscriptions&()> subscriptions;
        // GeoDiag.check.
        std::function<void(const Json&)> geoCheck;
        // The routing section from its inputs, on the main thread.
        std::function<CoreRoutingSection(const CoreRoutingInputs&)> buildSection;
    };

    explicit RoutingCorePort(Neighbours neighbours);
    // Over the process's routing services, GeoDiag and the routing section's builder.
    static std::shared_ptr<RoutingCorePort> forProcess();

    Future<SectionBuild> gatherRouting() override;
    Future<std::optional<Json>> ruleSubscriptionSnapshot() override;
    void geoDiagCheck(const Json& capabilities) override;

    // The airport rule snapshot for a connect without the default groups the user disabled
    // (waits up to 3 s for a refresh in flight); none when there is none.
    Future<std::optional<AirportRuleSnapshot>> rulesForConnect();
    // The user's active rule sets in the configuration builder's form, in their order; none
    // when there are none. A failure is logged and passed on.
    Future<std::optional<QList<UserRuleSubscription>>> userRuleSubscriptions();

    static Json snapshotToJson(const AirportRuleSnapshot& snapshot);
    static Json ruleSetsToJson(const QList<RuleSubscriptionRouting>& ruleSets);

private:
    QCoro::Task<SectionBuild> gatherRoutingTask();
    QCoro::Task<std::optional<AirportRuleSnapshot>> rulesForConnectTask();
    QCoro::Task<std::optional<QList<RuleSubscriptionRouting>>> ruleSetsTask();
    QCoro::Task<std::optional<Json>> ruleSubscriptionSnapshotTask();
    QCoro::Task<std::optional<QList<UserRuleSubscription>>> userRuleSubscriptionsTask();

    Neighbours m_n;
};
