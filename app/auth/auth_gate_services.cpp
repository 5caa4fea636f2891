#include "app/auth/auth_gate_services.h"

#include "app/identity/device_manager.h"
#include "app/identity/device_register_result.h"
#include "app/storage/settings_service.h"

namespace {

class ProductionAuthGateServices final : public AuthGateServices {
public:
    // The connection lifecycle is not built yet: nothing in this client opens a tunnel, so
    // there is never one to stop and it is never connected.
    QCoro::Task<void> disconnectTunnel() override { co_return; }
    QCoro::Task<bool> tunnelConnected() override { co_return false; }

    QCoro::Task<Registration> registerDevice(QString userId) override
    {
        auto sent = DeviceManager::instance().registerDevice(std::move(userId));
        const DeviceRegisterResult result = co_await std::move(sent);
        Registration r;
        r.ok = result.success;
        r.limitExceeded = result.error == DeviceRegisterError::limitExceeded;
        r.message = result.message.value_or(QString());
        co_return r;
    }

    QCoro::Task<void> resetDeviceForLogout() override
    {
        auto reset = DeviceManager::instance().resetForLogout();
        co_await std::move(reset);
    }

    // Without the connection lifecycle the start-up connect cannot run; the outcome says so.
    QCoro::Task<QString> autoConnectLastNode(std::function<bool()>) override
    {
        co_return QStringLiteral("startup_auto_connect_unavailable");
    }

    // Config bundles are not built yet: there is no bundle runtime to bind.
    QCoro::Task<bool> bindBundleScope(QString, QString) override { co_return false; }
    // The transactional egress is not built yet: there is no recovery owed.
    QCoro::Task<bool> recoverEgress() override { co_return true; }
    // Connection-session telemetry is not built yet: there are no sessions to close.
    QCoro::Task<void> closeConnectionSessions(QString) override { co_return; }
    QCoro::Task<void> resetBundleState() override { co_return; }
};

} // namespace

AuthGateServices& AuthGateServices::production()
{
    static ProductionAuthGateServices services;
    return services;
}
