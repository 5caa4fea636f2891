#pragma once

// What the desktop lifecycle (close, quit, idle policies, trim, power) needs of the
// connection services: the tunnel's teardown and busy state, the core's connected state.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <QObject>

class DesktopTunnel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // True when the teardown finished and was confirmed.
    virtual Future<bool> disconnect() = 0;
    // True once no cleanup is pending and no stop is retained, within budget.
    virtual Future<bool> awaitRetainedCleanup(Duration budget) = 0;
    // A tunnel operation is queued, the core is connected, a cleanup is pending or a connect runs.
    virtual bool isBusy() const = 0;
    // Any connect was requested in this process.
    virtual bool connectRequested() const = 0;
    virtual bool isCoreRunning() const = 0;
    virtual void requestExpeditedLivenessProbe(const QString& reason) = 0;

Q_SIGNALS:
    void connectedChanged(bool connected);
    void connectAttemptsChanged(int attempts);
};

// The tunnel of a build without the connection services: never connected, nothing to tear down.
class IdleDesktopTunnel final : public DesktopTunnel {
    Q_OBJECT
public:
    using DesktopTunnel::DesktopTunnel;
    Future<bool> disconnect() override { return Future<bool>::ready(true); }
    Future<bool> awaitRetainedCleanup(Duration) override { return Future<bool>::ready(true); }
    bool isBusy() const override { return false; }
    bool connectRequested() const override { return false; }
    bool isCoreRunning() const override { return false; }
    void requestExpeditedLivenessProbe(const QString&) override { }
};
