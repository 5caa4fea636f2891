#pragma once

// The tunnel, device registration, auto-connect, bundle and telemetry services as the
// authentication gate sees them: every call recorded in order, the tunnel's stop held open or
// failed on request, registration answers scripted.

#include "app/auth/auth_gate_services.h"
#include "app/runtime/app_error.h"
#include "app/runtime/future.h"

#include <QStringList>

class FakeAuthGateServices final : public AuthGateServices {
public:
    void beginConnectionTeardown() override { ++openScopes; }
    void endConnectionTeardown() override { --openScopes; }
    QCoro::Task<void> disconnectTunnel() override
    {
        calls << QStringLiteral("disconnect");
        scopeOpenWhenStopped = openScopes > 0;
        if (disconnectHeld)
            co_await Completer<void>().future(); // never completes
        if (disconnectFails)
            throw AppError(QStringLiteral("test"), QStringLiteral("core stop failed"));
        connected = stillConnectedAfterStop;
    }
    QCoro::Task<bool> tunnelConnected() override
    {
        calls << QStringLiteral("connected?");
        co_return connected;
    }
    QCoro::Task<Registration> registerDevice(QString userId) override
    {
        calls << QStringLiteral("register:") + userId;
        co_return registration;
    }
    QCoro::Task<void> resetDeviceForLogout() override
    {
        calls << QStringLiteral("device_reset");
        co_return;
    }
    QCoro::Task<std::optional<QString>> autoConnectLastNode(std::function<bool()> permitValid) override
    {
        calls << (permitValid() ? QStringLiteral("auto_connect") : QStringLiteral("auto_connect:no_permit"));
        co_return std::optional<QString>(QStringLiteral("startup_auto_connect"));
    }
    QCoro::Task<bool> bindBundleScope(QString airportId, QString accountHash) override
    {
        calls << QStringLiteral("bundle_scope:") + airportId;
        lastAccountHash = accountHash;
        co_return true;
    }
    QCoro::Task<bool> recoverEgress() override
    {
        calls << QStringLiteral("egress_recovery");
        co_return true;
    }
    QCoro::Task<void> closeConnectionSessions(QString reason) override
    {
        calls << QStringLiteral("sessions_closed:") + reason;
        co_return;
    }
    QCoro::Task<void> resetBundleState() override
    {
        calls << QStringLiteral("bundle_reset");
        co_return;
    }

    QStringList calls;
    // ConnectionLifecycle teardown scopes open now; whether one was open when the tunnel stopped.
    int openScopes = 0;
    bool scopeOpenWhenStopped = false;
    bool connected = false;
    bool stillConnectedAfterStop = false;
    bool disconnectHeld = false;
    bool disconnectFails = false;
    Registration registration { true, false, {} };
    QString lastAccountHash;
};
