#pragma once

// Gathers a connect's configuration inputs on the main thread (settings, LAN credentials, the
// user's rule sets, the chain exit, the core's capabilities and the session's ports and
// modes) and builds the document on a worker.
//
// Threads: main thread.

#include "app/core/outbound_chain_capability.h"
#include "app/nodes/config/proxy_config.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>
#include <utility>

class KilnCoreService;
class SettingsService;

struct ProxyConfigBuildResult {
    bool chainExitUsed = false;
    QString document;
    std::optional<LaneSplitPlan> laneSplit; // none when a chain exit dropped it
};

struct ProxyConfigSources {
    KilnCoreService* core = nullptr;
    SettingsService* settings = nullptr;
    // LanProxyCredentialStore.read: (user, password), or none.
    std::function<Future<std::optional<std::pair<QString, QString>>>()> lanCredentials;
    // The user's active rule-set subscriptions; a failure ends the build.
    std::function<Future<std::optional<QList<UserRuleSubscription>>>()> ruleSubscriptions;
    // The personal chain exit for this capability, or none.
    std::function<Future<std::optional<ServerNode>>(const OutboundChainCapability& capability)> refreshChainExit;
    // The current airport configuration's "dns_list".
    std::function<QStringList()> airportDnsList;
    LaneEventRecorder recordLaneEvent;
    CoreRoutingHooks routingHooks;

    // A connect's sources in this process: the core service and its settings, the routing
    // rules' parser and the user's rule sets from the routing port.
    static ProxyConfigSources forProcess(KilnCoreService& core);
};

class ProxyConfigRequest {
public:
    explicit ProxyConfigRequest(ProxyConfigSources sources);

    Future<ProxyConfigBuildResult> build(ServerNode node, std::optional<Json> capabilities, std::optional<QString> connectionSessionId,
        std::optional<LaneSplitPlan> laneSplit, std::optional<AirportRuleSnapshot> airportRules);

private:
    QCoro::Task<ProxyConfigBuildResult> buildTask(ServerNode node, std::optional<Json> capabilities,
        std::optional<QString> connectionSessionId, std::optional<LaneSplitPlan> laneSplit,
        std::optional<AirportRuleSnapshot> airportRules);

    ProxyConfigSources m_sources;
};
