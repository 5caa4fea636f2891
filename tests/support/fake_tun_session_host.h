#pragma once

// The core service as desktop TUN sees it, with its state set by the test and every
// report recorded.

#include "app/system_net/tun/tun_session_host.h"

#include <QHash>
#include <QStringList>

class FakeTunSessionHost : public TunSessionHost {
public:
    bool isRunning() const override { return running; }
    TunnelMode activeMode() const override { return mode; }
    QString routeModeName() const override { return routeMode; }
    std::optional<ServerNode> currentNode() const override { return current; }
    std::optional<QString> connectionSessionId() const override { return sessionId; }
    void adoptSwitchedNode(const ServerNode& node, const QString& session) override
    {
        current = node;
        sessionId = session;
        ++adoptions;
    }
    bool chainExitActive() const override { return chainExit; }
    std::optional<QString> lastError() const override { return error; }
    void setLastError(std::optional<QString> text) override { error = std::move(text); }
    int connectionLifecycleGeneration() const override { return lifecycle; }
    int activeConnectionTeardowns() const override { return teardowns; }
    Future<void> acquireConnectionLock() override
    {
        ++lockAcquisitions;
        lockHeld = true;
        return Future<void>::ready();
    }
    void releaseConnectionLock() override
    {
        ++lockReleases;
        lockHeld = false;
    }
    std::optional<QString> laneSplitNodeServer() const override { return laneServer; }
    QStringList laneBypassAddresses() const override { return laneBypass; }
    Future<ServerNode> mapNodeToEntry(const ServerNode& node) override { return Future<ServerNode>::ready(mapped.value_or(node)); }
    Future<bool> entryPoolServes(const ServerNode& node) override { return Future<bool>::ready(poolServes.contains(node.server())); }
    Future<std::optional<Json>> kernelCapabilities(bool allowCached) override
    {
        capabilityReads << allowCached;
        return Future<std::optional<Json>>::ready(capabilities);
    }
    bool selectionRestored() const override { return restored; }
    bool userChainExitActive() const override { return userChainExit; }
    QString controlPlaneFingerprint() const override { return fingerprint; }
    void resetLivenessState() override { ++livenessResets; }
    void recordCoreFailure(const QString& message, const QString& failureType) override
    {
        coreFailures << failureType + QStringLiteral(": ") + message;
    }
    void recordCrash(const QString& type, const QString& message, const Json& extra) override
    {
        crashes << type + QStringLiteral(": ") + message;
        lastCrashExtra = extra;
    }
    void recordLaneDiagnostic(const QString& code, const Json& details) override
    {
        laneDiagnostics << code + QStringLiteral(" ") + compactJsonText(details);
    }
    Future<void> disconnectByUser() override
    {
        ++disconnects;
        running = false;
        return Future<void>::ready();
    }

    bool running = true;
    TunnelMode mode = TunnelMode::tun;
    QString routeMode = QStringLiteral("rule");
    std::optional<ServerNode> current;
    std::optional<QString> sessionId = QStringLiteral("session-1");
    bool chainExit = false;
    std::optional<QString> error;
    int lifecycle = 1;
    int teardowns = 0;
    bool lockHeld = false;
    int lockAcquisitions = 0, lockReleases = 0;
    std::optional<QString> laneServer;
    QStringList laneBypass;
    std::optional<ServerNode> mapped;
    QStringList poolServes;
    std::optional<Json> capabilities;
    QList<bool> capabilityReads;
    bool restored = true;
    bool userChainExit = false;
    QString fingerprint = QStringLiteral("fp-1");
    int livenessResets = 0, adoptions = 0, disconnects = 0;
    QStringList coreFailures, crashes, laneDiagnostics;
    Json lastCrashExtra;
};
