#pragma once

// The lanes' view of the process's core service. The automatic reconnect and the desktop TUN
// session belong to the connection lifecycle above, which hands them in.

#include "app/egress/lanes/lane_core.h"

#include <functional>

class DesktopTunSession;
class KilnCoreService;

class KilnLaneCore final : public LaneCore {
public:
    using Reconnect = std::function<Future<bool>(const ServerNode& node, RouteMode routeMode)>;

    explicit KilnLaneCore(KilnCoreService& core);
    void setReconnect(Reconnect reconnect) { m_reconnect = std::move(reconnect); }
    void setTunSession(DesktopTunSession* tun) { m_tun = tun; }

    bool connected() const override;
    bool coreLoaded() const override;
    bool hasSwapOutbounds() const override;
    std::optional<ServerNode> currentNode() const override;
    std::optional<ServerNode> dialNode() const override;
    std::optional<ServerNode> lastRequestedNode() const override;
    std::optional<QString> connectionSessionId() const override;
    std::optional<QString> installedConfig() const override;
    TunnelMode tunnelMode() const override;
    bool chainExitInstalled() const override;
    bool recoveryInProgress() const override;
    bool teardownInProgress() const override;
    int connectGeneration() const override;
    RouteMode routeMode() const override;
    bool connectionLockHeld() const override;
    Future<void> acquireConnectionLock() override;
    void releaseConnectionLock() override;
    Future<void> connectionLockReleased() override;
    std::optional<Json> capabilities() override;
    std::optional<QString> recentFlows(int limit) override;
    std::optional<Json> egressTraffic(const QString& tag) override;
    Future<OutboundSwapResult> swapOutbounds(const QString& request) override;
    Future<qint64> reloadRouting(const QString& payload) override;
    void resetLivenessProbe() override;
    void adoptLaneSwitch(
        const ServerNode& currentNode, const ServerNode& dialNode, const std::optional<QString>& sessionId, const QString& config) override;
    Future<bool> reconnect(const ServerNode& node, RouteMode routeMode) override;
    Future<ServerNode> preResolveNodeForTun(const ServerNode& node) override;
    Future<std::optional<QStringList>> reconcileTunBypass(const QString& reason) override;
    void markLaneSwapBypassPending(const ServerNode& node, const QString& reason) override;
    void clearLaneSwapBypassPending() override;

private:
    KilnCoreService& m_core;
    Reconnect m_reconnect;
    DesktopTunSession* m_tun = nullptr;
};
