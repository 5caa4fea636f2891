#pragma once

// Desktop TUN's view of the core service that runs it: the connection's state, the
// connection lock and lifecycle counters, capabilities, and the reports it files. Nodes map
// to their entry pool's member in use; this build has no lane split or personal chain exit,
// so those questions answer as a client without them would.
//
// Threads: main thread.

#include "app/system_net/tun/tun_session_host.h"

class ConnectionLifecycle;
class KilnCoreService;

class CoreTunSessionHost final : public TunSessionHost {
public:
    CoreTunSessionHost(KilnCoreService& core, ConnectionLifecycle& lifecycle);

    bool isRunning() const override;
    TunnelMode activeMode() const override;
    QString routeModeName() const override;
    std::optional<ServerNode> currentNode() const override;
    std::optional<QString> connectionSessionId() const override;
    void adoptSwitchedNode(const ServerNode& node, const QString& connectionSessionId) override;
    bool chainExitActive() const override;
    std::optional<QString> lastError() const override;
    void setLastError(std::optional<QString> text) override;

    int connectionLifecycleGeneration() const override;
    int activeConnectionTeardowns() const override;
    Future<void> acquireConnectionLock() override;
    void releaseConnectionLock() override;

    std::optional<QString> laneSplitNodeServer() const override;
    QStringList laneBypassAddresses() const override;
    Future<ServerNode> mapNodeToEntry(const ServerNode& node) override;
    Future<bool> entryPoolServes(const ServerNode& node) override;
    Future<std::optional<Json>> kernelCapabilities(bool allowCached) override;
    bool selectionRestored() const override;
    bool userChainExitActive() const override;
    QString controlPlaneFingerprint() const override;

    void resetLivenessState() override;
    void recordCoreFailure(const QString& message, const QString& failureType) override;
    void recordCrash(const QString& type, const QString& message, const Json& extra) override;
    void recordLaneDiagnostic(const QString& code, const Json& details) override;
    Future<void> disconnectByUser() override;

private:
    KilnCoreService& m_core;
    ConnectionLifecycle& m_lifecycle;
};
