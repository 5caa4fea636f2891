#pragma once

// What the authentication gate uses of the connection, device and telemetry services: the
// tunnel's teardown, the start-up device registration and auto-connect, and the
// connection-session records cleared at an account boundary. Start-up wires the process-wide implementation
// (app/startup/auth_gate_wiring.cpp); tests script every answer.
// Main thread.

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

class AuthGateServices {
public:
    virtual ~AuthGateServices() = default;

    // ConnectionLifecycle's teardown scope, open while the tunnel is stopped for an account
    // boundary: connects that started before it drop their result.
    virtual void beginConnectionTeardown() = 0;
    virtual void endConnectionTeardown() = 0;
    // Tunnel.disconnect and Tunnel.isConnected; callers bound both.
    virtual QCoro::Task<void> disconnectTunnel() = 0;
    virtual QCoro::Task<bool> tunnelConnected() = 0;
    // DeviceManager.registerDevice for the user: empty on success, else the failure's message;
    // limitExceeded tells a full device list apart.
    struct Registration {
        bool ok = false;
        bool limitExceeded = false;
        QString message;
    };
    virtual QCoro::Task<Registration> registerDevice(QString userId) = 0;
    // DeviceManager.resetForLogout.
    virtual QCoro::Task<void> resetDeviceForLogout() = 0;
    // The start-up auto-connect to the last-used node; the outcome text of the attempt, none
    // when it was skipped.
    virtual QCoro::Task<std::optional<QString>> autoConnectLastNode(std::function<bool()> permitValid) = 0;
    // ConnectionSessionTelemetry.closeAccountTelemetry: the connection-session records, flushes
    // and telemetry resets of an account boundary.
    virtual QCoro::Task<void> closeConnectionSessions(QString reason) = 0;
};
