#pragma once

// The routing rules as the core service takes them for a connect or a routing reload: the
// airport's pack without the default groups the user disabled, the user's enabled rule sets
// with their materialized rules, and the geographic-data check of each fresh capabilities
// document. The routing section of the configuration comes from the configuration builder.
//
// The JSON forms the core service carries to the builder:
//   rules:      {"version", "airport_id", "fetched_at" (Unix seconds), "direct_domains",
//                "direct_ips", "block_domains", "proxy_domains", "block_ips", "proxy_ips"}
//   rule sets:  [{"default_action": "DIRECT"|"PROXY"|"REJECT", "subscription_id", "rules"}]
//               in the rule sets' order.
//
// Threads: main thread.

#include "app/core/core_routing_port.h"
#include "app/routing/rule_sets/rule_subscription_entries.h"
#include "app/routing/rules/airport_rule_snapshot.h"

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
        // The configuration builder's routing section.
        std::function<Json(const RoutingInputs&)> buildRouting;
    };

    explicit RoutingCorePort(Neighbours neighbours);
    // Over the process's routing services, GeoDiag and the routing section's builder.
    static std::shared_ptr<RoutingCorePort> forProcess();

    Future<std::optional<Json>> rulesForConnect() override;
    Future<std::optional<Json>> ruleSubscriptionSnapshot() override;
    Json buildCoreRouting(const RoutingInputs& inputs) override;
    void geoDiagCheck(const Json& capabilities) override;

    static Json snapshotToJson(const AirportRuleSnapshot& snapshot);
    // The reverse of snapshotToJson; lists that are missing or not lists stay empty.
    static AirportRuleSnapshot snapshotFromJson(const Json& object);
    static Json ruleSetsToJson(const QList<RuleSubscriptionRouting>& ruleSets);
    static QList<RuleSubscriptionRouting> ruleSetsFromJson(const Json& list);

private:
    QCoro::Task<std::optional<Json>> rulesForConnectTask();
    QCoro::Task<std::optional<Json>> ruleSubscriptionSnapshotTask();

    Neighbours m_n;
};
