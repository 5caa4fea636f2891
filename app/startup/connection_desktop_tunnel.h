#pragma once

// The desktop lifecycle's view of the connection services (quit, close, idle policies,
// memory trim): the tunnel's teardown and busy state and the core's connected state.

#include "app/startup/desktop_tunnel.h"

class KilnCoreService;
class Tunnel;

class ConnectionDesktopTunnel final : public DesktopTunnel {
    Q_OBJECT
public:
    ConnectionDesktopTunnel(Tunnel& tunnel, KilnCoreService& core, QObject* parent = nullptr);

    Future<bool> disconnect() override;
    Future<bool> awaitRetainedCleanup(Duration budget) override;
    bool isBusy() const override;
    bool connectRequested() const override;
    bool isCoreRunning() const override;
    void requestExpeditedLivenessProbe(const QString& reason) override;

private:
    Tunnel& m_tunnel;
    KilnCoreService& m_core;
};
