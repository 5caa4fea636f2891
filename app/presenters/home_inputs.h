#pragma once

// What the root shell hands the home page on each rebuild. Plain values and callbacks, free
// of widgets, so that the shell's headless state objects can fill them and tests can build
// them without a screen. The page keeps none of this: every action calls back into the shell.

#include "app/core/route_mode.h"
#include "app/nodes/server_node.h"

#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

// The shell's connection status and flags, as the page shows them.
struct HomeConnectionState {
    bool connected = false;
    // Connecting, or a connect or disconnect the user started is running and the status is
    // not disconnecting.
    bool connecting = false;
    bool disconnecting = false;
    bool failed = false;
    // The core's teardown is not confirmed yet (KilnCoreService::cleanupPending).
    bool cleanupPending = false;
    // The user's own disconnect is still within its wait: a pending teardown is then the
    // normal course of it, and no retry is offered yet.
    bool disconnectWaitRunning = false;
    QString statusMessage;
};

struct HomeNodeState {
    // No list is read as an empty one.
    std::optional<QList<ServerNode>> nodes;
    std::optional<ServerNode> selectedNode;
    bool refreshingNodes = false;
    bool nodeLoadFailed = false;
    std::optional<QString> nodeLoadError;
    std::optional<QString> nodeLoadTraceId;
    // A latency test or smart connect is running.
    bool latencyTestRunning = false;
    QString searchQuery;
    QSet<QString> favoriteNodeNames;
    RouteMode routeMode = RouteMode::rule;
    // False only while the tunnel mode is TUN and the core has not confirmed TUN rule routing.
    bool ruleModeAvailable = true;
};

// The plan figures the shell derived from the account subscription.
struct HomeSubscriptionSummary {
    // "yyyy-MM-dd"; empty when the plan never ends.
    QString expiryDateText;
    double totalTrafficGiB = 0;
    double usedTrafficGiB = 0;
    // 0 without a plan.
    qint64 planId = 0;
    bool planActive = false;

    bool planExpired() const { return planId > 0 && !planActive; }
};

// Callbacks into the root shell. An unset callback does nothing.
struct HomeActions {
    std::function<void()> toggleConnection;
    std::function<void(const ServerNode&)> selectNode;
    std::function<void(RouteMode)> setRouteMode;
    std::function<void()> refreshNodes;
    std::function<void()> testLatency;
    std::function<void(const QString&)> setSearchQuery;
    std::function<void()> smartConnect;
    // Takes the node's name.
    std::function<void(const QString&)> toggleFavorite;
};

// Replaced by the shell's one-second statistics tick.
struct LiveTrafficSample {
    qint64 uptimeSeconds = 0;
    // MiB per second.
    double uploadRate = 0;
    double downloadRate = 0;
};

// One rebuild's inputs, in the order the page takes them. The live traffic value and the node
// list revision change more often and reach the page on their own (HomePage::setTraffic,
// HomePage::setNodeListRevision).
struct HomePageInputs {
    HomeConnectionState connection;
    HomeNodeState nodes;
    HomeSubscriptionSummary subscription;
    HomeActions actions;
    std::function<void()> openHistory;
    // Unset while the tenant's middleware does not support rule subscriptions.
    std::optional<std::function<void()>> openRoutingRules;
};
