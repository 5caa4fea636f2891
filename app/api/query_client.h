#pragma once

// The one entry by which the API facade and a few services send a named query operation and
// get back its data object "d": a client mutation goes to the client-mutation executor; a
// read of the generation-3 read set goes to "/api/v3/client/query" with the session token,
// its reply checked through the core's response validator. A change of tenant or session
// during the call ends it with RequestScopeChanged.
//
// Main thread; any number of calls may run at once.

#include "app/api/client_mutation_executor.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <optional>

class AirportService;
class DeviceIdAccess;
class EncryptedHttp;
class ProviderCoreAccess;
class RequestScope;

class QueryClient {
public:
    using OnMutationReply = ClientMutationExecutor::OnReply;

    struct Dependencies {
        const RequestScope* scope = nullptr;
        // The "provider_api_selection" and "provider_v3_contract" of the configuration in force.
        std::function<std::optional<Json>()> providerApiSelection;
        std::function<std::optional<Json>()> providerV3Contract;
        DeviceIdAccess* devices = nullptr;
        ProviderCoreAccess* core = nullptr;
        EncryptedHttp* http = nullptr;
        ClientMutationExecutor* mutations = nullptr;
        std::function<QCoro::Task<std::optional<QString>>()> readSessionToken;
        // GeoCapability: the asset snapshot routing-rules reads wait for, and the site
        // capability map sent as their "geo_caps".
        std::function<QCoro::Task<void>()> loadAssetSnapshot;
        std::function<Json()> siteCapabilities;
        QString transportMode = QStringLiteral("v3-required");
    };

    static QueryClient& instance();
    explicit QueryClient(Dependencies deps);
    virtual ~QueryClient() = default;

    virtual QCoro::Task<Json> query(QString op, Json params = Json::object(), OnMutationReply onMutationReply = {});

private:
    Dependencies m_deps;
};
