#pragma once

#include "app/startup/desktop_tunnel.h"

// A tunnel whose teardown the test completes by hand.
class FakeDesktopTunnel final : public DesktopTunnel {
    Q_OBJECT
public:
    int disconnects = 0;
    int joins = 0;
    bool busy = false, requested = false, coreRunning = false;
    QStringList probeReasons;
    Completer<bool> disconnectResult;
    Completer<bool> joinResult;

    Future<bool> disconnect() override
    {
        ++disconnects;
        return disconnectResult.future();
    }
    Future<bool> awaitRetainedCleanup(Duration) override
    {
        ++joins;
        return joinResult.future();
    }
    bool isBusy() const override { return busy; }
    bool connectRequested() const override { return requested; }
    bool isCoreRunning() const override { return coreRunning; }
    void requestExpeditedLivenessProbe(const QString& reason) override { probeReasons << reason; }

    void setConnected(bool connected)
    {
        busy = connected;
        Q_EMIT connectedChanged(connected);
    }
};
