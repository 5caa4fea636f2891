#pragma once

// The tunnel, device registration, auto-connect, bundle, egress and telemetry services as the
// authentication gate sees them: every call recorded in order, the tunnel's stop held open or
// failed on request, registration answers scripted.

#include "app/auth/auth_gate_services.h"
#include "app/bundles/bundle_account_scope.h"
#include "app/egress/startup_egress_recovery.h"
#include "app/runtime/app_error.h"
#include "app/runtime/future.h"

#include <QStringList>

#include <vector>

class FakeAuthGateServices final : public AuthGateServices, public BundleAccountScope, public StartupEgressRecovery {
public:
    void beginConnectionTeardown() override { ++openScopes; }
    void endConnectionTeardown() override { --openScopes; }
    QCoro::Task<void> disconnectTunnel() override
    {
        calls << QStringLiteral("disconnect");
        scopeOpenWhenStopped = openScopes > 0;
        if (disconnectHeld) {
            Completer<void> held; // completes only in releaseHeldStops()
            heldStops.push_back(held);
            co_await held.future();
        }
        if (disconnectFails)
            throw AppError(QStringLiteral("test"), QStringLiteral("core stop failed"));
        connected = stillConnectedAfterStop;
    }
    // Fails every stop still held, so that nothing waits on them past the test.
    void releaseHeldStops()
    {
        disconnectHeld = false;
        const auto held = std::move(heldStops);
        for (Completer<void> stop : held)
            stop.failWith(AppError(QStringLiteral("test"), QStringLiteral("core stop failed")));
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
    void updateClientIdentity(const QString&, const QString& accountHash, const QString&) override
    {
        calls << QStringLiteral("bundle_identity");
        lastAccountHash = accountHash;
    }
    bool bindAccountScope(const QString& airportId, const QString&) override
    {
        calls << QStringLiteral("bundle_scope:") + airportId;
        bundleScopeBound = true;
        return true;
    }
    bool hasBoundScope() const override { return bundleScopeBound; }
    QCoro::Task<void> restoreCursor() override
    {
        calls << QStringLiteral("bundle_cursor");
        co_return;
    }
    void restoreSessionKey() override { calls << QStringLiteral("bundle_key"); }
    void startFetcher() override { calls << QStringLiteral("bundle_start"); }
    QCoro::Task<void> stopFetcher() override
    {
        calls << QStringLiteral("bundle_stop");
        co_return;
    }
    void resetScope() override
    {
        calls << QStringLiteral("bundle_scope_reset");
        bundleScopeBound = false;
    }
    QCoro::Task<void> resetSession() override
    {
        calls << QStringLiteral("bundle_session_reset");
        co_return;
    }
    Future<bool> runStartupEgressRecovery(NodeList) override
    {
        calls << QStringLiteral("egress_recovery");
        return Future<bool>::ready(true);
    }
    QCoro::Task<void> closeConnectionSessions(QString reason) override
    {
        calls << QStringLiteral("sessions_closed:") + reason;
        co_return;
    }

    QStringList calls;
    // ConnectionLifecycle teardown scopes open now; whether one was open when the tunnel stopped.
    int openScopes = 0;
    bool scopeOpenWhenStopped = false;
    bool connected = false;
    bool stillConnectedAfterStop = false;
    bool disconnectHeld = false;
    std::vector<Completer<void>> heldStops;
    bool disconnectFails = false;
    Registration registration { true, false, {} };
    QString lastAccountHash;
    bool bundleScopeBound = false;
};
