/*
 * Carries values only: ProxyConfigRequest fills one instance, and ProxyConfig::build then works
 * from that copy without going back to the settings or the core service.
 */
#pragma once

// Everything one core configuration document is built from, gathered on the main thread and
// copied into the build's worker.

#include "app/core/route_mode.h"
#include "app/core/routing_capability.h"
#include "app/egress/lane_split_plan.h"
#include "app/nodes/server_node.h"
#include "app/routing/section/core_routing_inputs.h"
#include "app/system_net/lan/lan_proxy_credentials.h"

#include <QList>
#include <QString>

#include <optional>

struct ProxyConfigInputs {
    // A document can't exist without a node, so the node is the one value demanded at
    // construction; the other members start from defaults.
    explicit ProxyConfigInputs(ServerNode connectNode)
        : node(std::move(connectNode))
    {
    }

    std::optional<QList<UserRuleSubscription>> userRuleSubscriptions;
    std::optional<QString> tlsClientHelloSpecsText;
    int socksPort = 21080;
    std::optional<AirportRuleSnapshot> airportRules;
    RoutingCapability routingCapability;
    RouteMode routeMode = RouteMode::rule;
    ServerNode node;
    bool mixedInboundSupported = false;
    // Not to be set together with chainExit: buildTask resets the lane split once a chain exit is
    // present.
    std::optional<LaneSplitPlan> laneSplit;
    std::optional<LanInboundOverride> lanInbound;
    int httpPort = 21081;
    std::optional<QString> h2ProfilesText;
    bool socksEnabled = true;
    bool blockAds = true;
    std::optional<QString> connectionSessionId;
    std::optional<ServerNode> chainExit;
    bool allowIntranetDns = false;
};
