/*
 * Forwards the authentication gate's requests to the process-wide connection, device and telemetry
 * services. One stateless object does this, handed out by production(), and the state stays in
 * those services. Asynchronous calls are coroutines that hold the service's future or task in a
 * local and finish once it has finished. Device registration is the one answer that is reshaped on
 * the way, into the gate's own Registration.
 */
#include "app/auth/auth_gate_services.h"

#include "app/auth/startup_auto_connect.h"
#include "app/connection/connection_lifecycle.h"
#include "app/connection/connection_services.h"
#include "app/connection/tunnel.h"
#include "app/identity/device_manager.h"
#include "app/identity/device_register_result.h"
#include "app/storage/settings_service.h"
#include "app/telemetry/connection_session_telemetry.h"

namespace {

class ProductionAuthGateServices final : public AuthGateServices {
public:
    // Only opens the scope. Nothing in this class closes it again, so the caller has to pair it
    // with endConnectionTeardown.
    void beginConnectionTeardown() override { ConnectionLifecycle::instance().beginTeardown(); }
    void endConnectionTeardown() override { ConnectionLifecycle::instance().endTeardown(); }
    // Whether it came down is asked afterwards through tunnelConnected.
    QCoro::Task<void> disconnectTunnel() override
    {
        // The bool this yields is dropped, so a stop that answers false still completes the task
        // normally.
        const Future<bool> stopping = ConnectionServices::tunnel().disconnect();
        co_await stopping;
    }
    QCoro::Task<bool> tunnelConnected() override { co_return ConnectionServices::tunnel().isConnected(); }

    QCoro::Task<Registration> registerDevice(QString userId) override
    {
        auto sent = DeviceManager::instance().registerDevice(std::move(userId));
        const DeviceRegisterResult result = co_await std::move(sent);
        Registration r;
        r.ok = result.success;
        // Only this error gets a flag of its own. Another failure reaches the caller just through
        // ok and message.
        r.limitExceeded = result.error == DeviceRegisterError::limitExceeded;
        // A result without a message becomes an empty string, so callers need no separate check
        // for a missing one.
        r.message = result.message.value_or(QString());
        co_return r;
    }

    QCoro::Task<void> resetDeviceForLogout() override
    {
        auto reset = DeviceManager::instance().resetForLogout();
        co_await std::move(reset);
    }

    QCoro::Task<std::optional<QString>> autoConnectLastNode(std::function<bool()> permitValid) override
    {
        // The permit check is moved into the run and not evaluated here.
        auto running = StartupAutoConnect::production().run(std::move(permitValid));
        std::optional<QString> outcome = co_await std::move(running);
        co_return outcome;
    }

    // Config bundles are not built yet: there is no bundle runtime to bind.
    QCoro::Task<bool> bindBundleScope(QString, QString) override { co_return false; }
    // The transactional egress is not built yet: there is no recovery owed.
    QCoro::Task<bool> recoverEgress() override { co_return true; }
    QCoro::Task<void> closeConnectionSessions(QString reason) override
    {
        // reason is a by-value parameter, so it lives in the coroutine frame until the close has
        // completed.
        const Future<void> closing = ConnectionSessionTelemetry::instance().closeAccountTelemetry(reason);
        co_await closing;
    }
    QCoro::Task<void> resetBundleState() override { co_return; }
};

} // namespace

AuthGateServices& AuthGateServices::production()
{
    static ProductionAuthGateServices services;
    return services;
}
