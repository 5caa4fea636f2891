// The process's encrypted request path and transport document service, over the API client's
// key manager, secure storage, middleware manager, core access and request scope: transport
// defines what it needs of them, and the API client, which holds them, wires them here.

#include "app/api/airport_service.h"
#include "app/api/deployment_values.h"
#include "app/api/key_manager_access.h"
#include "app/api/middleware_manager.h"
#include "app/api/provider_core_access.h"
#include "app/api/request_scope.h"
#include "app/api/secure_storage_access.h"
#include "app/transport/api_transport_config_service.h"
#include "app/transport/core_api_transport.h"
#include "app/transport/doh_resolver.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/platform_http_client.h"
#include "app/transport/tether_client.h"

#include <QRandomGenerator>

EncryptedHttp& EncryptedHttp::instance()
{
    // The lambda runs once, on the first call, and fills the dependencies before the object is
    // constructed; later calls return the same object.
    static EncryptedHttp http([] {
        Dependencies deps;
        deps.keys = &KeyManagerAccess::production();
        deps.storage = &SecureStorageAccess::production();
        deps.middleware = &MiddlewareManager::instance();
        deps.core = &ProviderCoreAccess::production();
        deps.scope = &RequestScope::production();
        deps.post = [](QString url, Json body, HttpHeaders headers, Duration timeout) {
            return TetherClient::instance().postJson(std::move(url), std::move(body), std::move(headers), timeout);
        };
        // Asked anew at each call, so a trusted origin that appears or changes later is picked up.
        // The list holds one entry, or none while there is no origin.
        deps.requestBaseUrls = [] {
            const std::optional<QString> origin = AirportService::instance().trustedOrigin();
            return origin ? QStringList { *origin } : QStringList();
        };
        deps.replyHeaders = &entryPoolVersionHeader;
        return deps;
    }());
    return http;
}

ApiTransportConfigService& ApiTransportConfigService::instance()
{
    static ApiTransportConfigService service([] {
        Dependencies deps;
        // The tenant and the built-in document are read once, when the service is built, and stay
        // fixed for it afterwards.
        deps.tenant = DeploymentValues::defaultAirportId();
        deps.builtInDocument = DeploymentValues::builtInTransportDocument();
        deps.storage = &SecureStorageAccess::production();
        // Both core lambdas below capture this raw pointer, and nothing deletes the object. It has
        // to stay valid as long as the service may call either of them, which is a static and
        // lasts until the process exits.
        auto* core = new CoreApiTransport(ProviderCoreAccess::production());
        deps.coreRequest = [core](Json request, QByteArray body) { return core->request(std::move(request), std::move(body)); };
        deps.coreVerify = [core](QByteArray key, QString payload, QByteArray signature) {
            return core->verify(std::move(key), std::move(payload), std::move(signature));
        };
        deps.resolve = [](QString host) { return DohResolver::instance().lookup(std::move(host)); };
        deps.forgetHost = [](const QString& host) { DohResolver::instance().forgetHost(host); };
        // Each call makes a separate client, so direct requests do not share one client's state.
        deps.directClient = [] { return std::make_shared<PlatformHttpClient>(); };
        // Yields a value from 0 up to, but not including, 1.
        deps.random = [] { return QRandomGenerator::global()->generateDouble(); };
        return deps;
    }());
    return service;
}
