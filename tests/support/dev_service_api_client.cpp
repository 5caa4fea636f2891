#include "tests/support/dev_service_api_client.h"

#include "app/nodes/subscription_sources.h"

#include "app/api/provider_api_selection.h"
#include "app/api/v3_bootstrap_client.h"
#include "app/transport/developer_configuration.h"
#include "app/transport/platform_http_client.h"
#include "tests/support/await_task.h"
#include "tests/support/dev_service_process.h"

namespace {
const QString kTenant = QStringLiteral("AIRPORT_3B71E9D04A62");
}

DevServiceApiClient::DevServiceApiClient(const DevServiceProcess& service, const QString& device, const QString& accountOwner)
    : m_roots(&SecureSocketContextProvider::loadSystemRootCertificates, DeveloperConfiguration::fromEnvironment().extraCaCertificates())
    , m_scope([] { return kTenant; }, sessions)
{
    core.initialized = true;
    const Json session = accountOwner.isEmpty() ? service.openSession(device) : service.openSession(device, accountOwner);
    if (session.contains("aes_key")) {
        keys.key = service.sessionKey(session);
        keys.currentKeyId = toQString(session["key_id"].get<std::string>());
        keys.token = toQString(session["session_token"].get<std::string>());
        keys.owner = toQString(session["account_owner"].get<std::string>());
    }
    storage.put(QStringLiteral("device_id"), device);
    deviceIds.id = device;

    m_connector = std::make_unique<SocketConnector>(
        [](QString host) -> QCoro::Task<QStringList> { co_return QStringList { host }; }, [this] { return m_roots.configuration(); });
    m_tether = std::make_unique<TetherClient>(m_connector.get());

    AirportService::Dependencies airportDeps;
    airportDeps.airportId = kTenant;
    airportDeps.transportMode = QStringLiteral("v3-required");
    const QStringList origins = service.origins();
    airportDeps.newBootstrapClient
        = [origins] { return std::make_unique<V3BootstrapClient>(origins, [] { return std::make_shared<PlatformHttpClient>(); }); };
    airportDeps.storage = &storage;
    airportDeps.devices = &deviceIds;
    airportDeps.resolveSelection = [this](std::optional<Json> contract, QString tenant, QString dev) {
        return ProviderApiSelection::resolve(core, std::move(contract), std::move(tenant), std::move(dev));
    };
    airportDeps.traceMark = [](const QString&, const QString&) {};
    m_airport = std::make_unique<AirportService>(airportDeps);

    EncryptedHttp::Dependencies httpDeps;
    httpDeps.keys = &keys;
    httpDeps.storage = &storage;
    httpDeps.middleware = &m_middleware;
    httpDeps.core = &core;
    httpDeps.scope = &m_scope;
    httpDeps.post = [this](QString url, Json body, HttpHeaders headers, Duration timeout) {
        return m_tether->postJson(std::move(url), std::move(body), std::move(headers), timeout);
    };
    httpDeps.requestBaseUrls = [this] {
        const std::optional<QString> origin = m_airport->trustedOrigin();
        return origin ? QStringList { *origin } : QStringList();
    };
    m_http = std::make_unique<EncryptedHttp>(httpDeps);

    ClientMutationExecutor::Dependencies mutationDeps;
    mutationDeps.scope = &m_scope;
    mutationDeps.bootstrapGeneration = [this] { return m_airport->bootstrapGeneration(); };
    mutationDeps.hasTrustedOrigin = [this] { return m_airport->trustedOrigin().has_value(); };
    mutationDeps.storage = &storage;
    mutationDeps.keys = &keys;
    mutationDeps.readSessionToken = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    mutationDeps.http = m_http.get();
    mutationDeps.core = &core;
    mutationDeps.siteCapabilities = [] { return Json::object(); };
    m_mutations = std::make_unique<ClientMutationExecutor>(mutationDeps);

    QueryClient::Dependencies queryDeps;
    queryDeps.scope = &m_scope;
    queryDeps.providerApiSelection = [this] { return m_airport->config() ? m_airport->config()->providerApiSelection : std::nullopt; };
    queryDeps.providerV3Contract = [this] { return m_airport->config() ? m_airport->config()->providerV3Contract : std::nullopt; };
    queryDeps.devices = &deviceIds;
    queryDeps.core = &core;
    queryDeps.http = m_http.get();
    queryDeps.mutations = m_mutations.get();
    queryDeps.readSessionToken = [this]() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(keys.token); };
    queryDeps.loadAssetSnapshot = []() -> QCoro::Task<void> { co_return; };
    queryDeps.siteCapabilities = [] { return Json::object(); };
    m_query = std::make_unique<QueryClient>(queryDeps);

    TarnV2Api::Dependencies apiDeps;
    apiDeps.query = m_query.get();
    apiDeps.sessions = &sessions;
    apiDeps.markSessionValidated = [](qint64) {};
    apiDeps.recheckEntryPool = [] {};
    m_api = std::make_unique<TarnV2Api>(apiDeps);
}

DevServiceApiClient::~DevServiceApiClient() = default;

bool DevServiceApiClient::bootstrap()
{
    return awaitTaskReal(m_airport->runV3Bootstrap(false), 40000).ok;
}

QCoro::Task<QString> DevServiceApiClient::rawSubscriptionSource(bool force)
{
    const Json reply = co_await m_api->userSub(force);
    const auto raw = reply.find("raw");
    co_return QString::fromLatin1(kRawSubscriptionPrefix)
        + (raw != reply.end() && raw->is_string() ? QString::fromStdString(raw->get<std::string>()) : QString());
}
