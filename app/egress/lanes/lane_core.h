#pragma once

// What the lanes need of the running core and its session: the session's nodes and flags,
// the connection lock, the core's lane telemetry and swaps, and the few session changes an
// in-place lane switch makes. The process's implementation is over the core service
// (kiln_lane_core.cpp); tests use a fake.
//
// Threads: main thread.

#include "app/core/outbound_swap_result.h"
#include "app/core/route_mode.h"
#include "app/nodes/server_node.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/storage/settings_types.h"

#include <QString>
#include <QStringList>

#include <optional>

class LaneCore {
public:
    virtual ~LaneCore() = default;

    virtual bool connected() const = 0;
    // The bindings are initialised with the library loaded.
    virtual bool coreLoaded() const = 0;
    virtual bool hasSwapOutbounds() const = 0;
    virtual std::optional<ServerNode> currentNode() const = 0;
    virtual std::optional<ServerNode> dialNode() const = 0;
    virtual std::optional<ServerNode> lastRequestedNode() const = 0;
    virtual std::optional<QString> connectionSessionId() const = 0;
    virtual std::optional<QString> installedConfig() const = 0;
    virtual TunnelMode tunnelMode() const = 0;
    virtual bool chainExitInstalled() const = 0;
    virtual bool recoveryInProgress() const = 0;
    virtual bool teardownInProgress() const = 0;
    virtual int connectGeneration() const = 0;
    virtual RouteMode routeMode() const = 0;

    virtual bool connectionLockHeld() const = 0;
    virtual Future<void> acquireConnectionLock() = 0;
    virtual void releaseConnectionLock() = 0;
    virtual Future<void> connectionLockReleased() = 0;

    // Read afresh, no cached copy.
    virtual std::optional<Json> capabilities() = 0;
    virtual std::optional<QString> recentFlows(int limit) = 0;
    virtual std::optional<Json> egressTraffic(const QString& tag) = 0;
    virtual Future<OutboundSwapResult> swapOutbounds(const QString& request) = 0;
    virtual Future<qint64> reloadRouting(const QString& payload) = 0;

    virtual void resetLivenessProbe() = 0;
    // An in-place lane switch completed: the session's nodes, id and configuration text.
    virtual void adoptLaneSwitch(
        const ServerNode& currentNode, const ServerNode& dialNode, const std::optional<QString>& sessionId, const QString& config)
        = 0;
    // The guarded automatic connect of node; whether it came up.
    virtual Future<bool> reconnect(const ServerNode& node, RouteMode routeMode) = 0;

    // --- desktop TUN (asked only in TUN mode) ----------------------------------------------
    // The node with its host resolved to an IPv4 address the adapter can bypass.
    virtual Future<ServerNode> preResolveNodeForTun(const ServerNode& node) = 0;
    // Recomputes the adapter's bypass from its sources (the lanes' addresses among them) while
    // the caller holds the connection lock; then the node addresses of the bypass the core
    // holds, none while it holds none.
    virtual Future<std::optional<QStringList>> reconcileTunBypass(const QString& reason) = 0;
    // Records "lane_swap_bypass_pending" for the node's server, once per server and session.
    virtual void markLaneSwapBypassPending(const ServerNode& node, const QString& reason) = 0;
    // The servers already reported pending may be reported again.
    virtual void clearLaneSwapBypassPending() = 0;
};
