#include "app/system_net/tun/process_tun_bypass_sources.h"

#include "app/api/api_domain_manager.h"
#include "app/api/deployment_values.h"
#include "app/api/middleware_manager.h"
#include "app/storage/settings_service.h"
#include "app/transport/api_transport_config_service.h"
#include "app/transport/doh_resolver.h"
#include "app/transport/name_resolver_service.h"

#include <qcoro/qcorotask.h>

namespace {

QCoro::Task<QStringList> systemAddresses(QString host)
{
    const QList<QHostAddress> found = co_await NameResolverService::systemLookup(host);
    QStringList addresses;
    for (const QHostAddress& address : found)
        addresses << address.toString();
    co_return addresses;
}

QCoro::Task<std::optional<Json>> loadedTransportDocument()
{
    ApiTransportConfigService& service = ApiTransportConfigService::instance();
    Future<void> loading = service.ensureLoaded();
    co_await loading;
    const std::optional<ApiTransportConfig>& config = service.currentConfig();
    if (!config)
        co_return std::nullopt;
    Json entries = Json::array();
    for (const Json& entry : config->entries)
        entries.push_back(entry);
    Json platforms = Json::array();
    for (const QString& platform : config->platforms)
        platforms.push_back(platform.toStdString());
    Json document = Json::object();
    document["enabled"] = config->enabled;
    document["platforms"] = platforms;
    document["entries"] = entries;
    co_return document;
}

} // namespace

ProcessTunBypassSources::ProcessTunBypassSources(SettingsService& settings)
    : m_settings(settings)
{
}

ProcessTunBypassSources::~ProcessTunBypassSources() = default;

ProcessTunBypassSources& ProcessTunBypassSources::instance()
{
    static ProcessTunBypassSources* sources = new ProcessTunBypassSources(SettingsService::instance());
    return *sources;
}

Future<QStringList> ProcessTunBypassSources::resolveWithClient(const QString& host)
{
    return toFuture(NameResolverService::instance().resolve(host));
}

Future<QStringList> ProcessTunBypassSources::resolveWithSystem(const QString& host)
{
    return toFuture(systemAddresses(host));
}

Future<QStringList> ProcessTunBypassSources::resolveWithDoh(const QString& host, Duration limit)
{
    return toFuture(dohLookup(DohResolver::instance(), host, limit));
}

QString ProcessTunBypassSources::middlewareCurrentUrl()
{
    return MiddlewareManager::instance().currentUrl().value_or(QString());
}

QString ProcessTunBypassSources::apiDomainCurrent()
{
    return ApiDomainManager::instance().currentDomain().value_or(QString());
}

QStringList ProcessTunBypassSources::defaultBackendOrigins()
{
    return DeploymentValues::defaultBackendOrigins();
}

QStringList ProcessTunBypassSources::middlewareNodeAddresses()
{
    QStringList urls;
    for (const MiddlewareNode& node : MiddlewareManager::instance().nodes())
        urls << node.url;
    return urls;
}

QStringList ProcessTunBypassSources::apiDomainNodeAddresses()
{
    QStringList domains;
    for (const ApiDomainNode& node : ApiDomainManager::instance().nodes())
        domains << node.domain;
    return domains;
}

Future<std::optional<Json>> ProcessTunBypassSources::apiTransportDocument()
{
    return toFuture(loadedTransportDocument());
}

int ProcessTunBypassSources::addChangeListener(ControlPlane source, std::function<void()> listener)
{
    auto context = std::make_unique<QObject>();
    auto call = [listener = std::move(listener)](int) { listener(); };
    switch (source) {
    case ControlPlane::middleware:
        QObject::connect(&MiddlewareManager::instance(), &MiddlewareManager::changed, context.get(), call);
        break;
    case ControlPlane::apiDomain:
        QObject::connect(&ApiDomainManager::instance(), &ApiDomainManager::changed, context.get(), call);
        break;
    case ControlPlane::apiTransport:
        QObject::connect(&ApiTransportConfigService::instance(), &ApiTransportConfigService::changed, context.get(), call);
        break;
    }
    const int id = ++m_nextListener;
    m_listeners.emplace(id, std::move(context));
    return id;
}

void ProcessTunBypassSources::removeChangeListener(ControlPlane, int id)
{
    m_listeners.erase(id);
}

QStringList ProcessTunBypassSources::customDnsServers()
{
    return m_settings.customDnsServers();
}

QStringList ProcessTunBypassSources::airportDnsServers()
{
    // No airport configuration reaches the connect in this build (the configuration builder
    // gets no "dns_list" either).
    return {};
}
