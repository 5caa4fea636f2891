// The desktop QR login service over the process's services.

#include "app/api/airport_service.h"
#include "app/api/device_id_access.h"
#include "app/api/middleware_manager.h"
#include "app/api/provider_api_selection.h"
#include "app/api/provider_core_access.h"
#include "app/api/secure_storage_access.h"
#include "app/auth/auth_session_access.h"
#include "app/auth/qr/desktop_qr_login_service.h"
#include "app/identity/device_manager.h"
#include "app/identity/key_manager.h"
#include "app/transport/encrypted_http.h"

namespace {

// A missing device id becomes an empty text, which the service's scopeFor refuses with
// deviceIdUnavailable.
QCoro::Task<QString> currentDeviceId()
{
    co_return DeviceIdAccess::production().deviceId().value_or(QString());
}

QCoro::Task<bool> advertised(QString op, QString airport, QString device)
{
    const std::optional<AirportConfig>& config = AirportService::instance().config();
    // A selection already in the airport configuration wins; otherwise one is resolved for this
    // airport and device, without a contract when there is no configuration.
    std::optional<Json> selection = config ? config->providerApiSelection : std::nullopt;
    if (!selection)
        selection = co_await ProviderApiSelection::resolve(
            ProviderCoreAccess::production(), config ? config->providerV3Contract : std::nullopt, airport, device);
    co_return ProviderApiSelection::shouldRouteAsV3Mutation(op, selection);
}

QCoro::Task<Json> postPreAuth(Json body, qint64 generation, QString airport, EncryptedHttpOptions options)
{
    // Read before the body is moved into the request and captured by value, so the reply is
    // checked against the operation that was sent.
    const QString op = toQString(body.value("a", std::string()));
    // The reply must pass the core's response check for the operation, without fallback.
    options.onReplyText = [op](const QString& text) { ProviderApiSelection::checkSuccess(ProviderCoreAccess::production(), op, text); };
    co_return co_await EncryptedHttp::instance().postEncrypted(
        std::move(body), false, QStringLiteral("/api/v3/client/pre-auth/query"), generation, airport, std::move(options));
}

} // namespace

DesktopQrLoginService::Dependencies DesktopQrLoginService::productionDependencies()
{
    // Airport, URL and generations are given as functions, not values, so that each scope check of
    // the service sees the current state. newUuid is not set here; the service's constructor
    // supplies one when it is empty.
    Dependencies deps;
    deps.deviceId = &currentDeviceId;
    deps.deviceName = [] { return DeviceManager::instance().getDeviceName(); };
    deps.airportId = [] { return AirportService::instance().airportId(); };
    deps.configGeneration = [] { return AirportService::instance().bootstrapGeneration(); };
    deps.sessionGeneration = [] { return AuthSessionAccess::production().generation(); };
    // The node holding the session affinity, else the service's trusted origin.
    deps.middlewareUrl = [] {
        // With neither a node nor an origin the URL is empty, and startSession refuses with
        // middlewareNotConfigured.
        return MiddlewareManager::instance().affinityUrl().value_or(AirportService::instance().trustedOrigin().value_or(QString()));
    };
    deps.routeAdvertised = &advertised;
    deps.post = &postPreAuth;
    deps.refreshKey = [] { return KeyManager::instance().refreshKey(); };
    // Only the address is kept, so the storage object must outlive the service.
    deps.storage = &SecureStorageAccess::production();
    return deps;
}
