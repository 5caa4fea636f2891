#pragma once

// What desktop TUN needs of the core service that runs it: the session's state (running,
// modes, nodes, the last error, the lifecycle counters), the connection lock, the
// capability and entry-pool questions, and the reports it files.
//
// Threads: main thread.

#include "app/nodes/server_node.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"
#include "app/storage/settings_types.h"

#include <QStringList>

#include <optional>

class TunSessionHost {
public:
    virtual ~TunSessionHost() = default;

    virtual bool isRunning() const = 0;
    virtual TunnelMode activeMode() const = 0;
    // "rule" or "global".
    virtual QString routeModeName() const = 0;
    virtual std::optional<ServerNode> currentNode() const = 0;
    virtual std::optional<QString> connectionSessionId() const = 0;
    // A committed in-place switch: current and effective node and the session id.
    virtual void adoptSwitchedNode(const ServerNode& node, const QString& connectionSessionId) = 0;
    virtual bool chainExitActive() const = 0;
    virtual std::optional<QString> lastError() const = 0;
    virtual void setLastError(std::optional<QString> text) = 0;

    // connectionLifecycleGeneration and activeConnectionTeardowns.
    virtual int connectionLifecycleGeneration() const = 0;
    virtual int activeConnectionTeardowns() const = 0;
    virtual Future<void> acquireConnectionLock() = 0;
    virtual void releaseConnectionLock() = 0;

    // The server of the node on the split lane while the entry lanes are split.
    virtual std::optional<QString> laneSplitNodeServer() const = 0;
    // The servers the lanes' pending swaps need kept out of the tunnel.
    virtual QStringList laneBypassAddresses() const = 0;
    virtual Future<ServerNode> mapNodeToEntry(const ServerNode& node) = 0;
    // Waits for the entry pool's cached snapshot; true when a pool entry serves the node.
    virtual Future<bool> entryPoolServes(const ServerNode& node) = 0;
    // Fresh capabilities (allowCached false) or the cached copy.
    virtual Future<std::optional<Json>> kernelCapabilities(bool allowCached) = 0;
    virtual bool selectionRestored() const = 0;
    // The user's own subscriptions are loaded and configure a chain exit.
    virtual bool userChainExitActive() const = 0;
    virtual QString controlPlaneFingerprint() const = 0;

    virtual void resetLivenessState() = 0;
    virtual void recordCoreFailure(const QString& message, const QString& failureType) = 0;
    virtual void recordCrash(const QString& type, const QString& message, const Json& extra) = 0;
    virtual void recordLaneDiagnostic(const QString& code, const Json& details) = 0;
    virtual Future<void> disconnectByUser() = 0;
};
