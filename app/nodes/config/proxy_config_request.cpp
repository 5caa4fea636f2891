/*
 * Turns a connect request into the finished document: it collects the inputs, settles which of
 * them may be combined, and hands them to ProxyConfig::build as one value.
 * KilnCoreService::buildProxyConfig wires the process's services into a ProxyConfigSources, and
 * ProxyConfigRequest::buildTask awaits those sources one after another: LAN account, rule sets,
 * chain exit. The chain exit has to be settled before the inputs are filled, because it can reject
 * the node or drop the lane split. Nothing here catches an exception from an awaited step, so such
 * a failure ends the build.
 */
#include "app/nodes/config/proxy_config_request.h"

#include "app/api/airport_service.h"
#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/egress/chain_proxy_error.h"
#include "app/egress/own_sources/user_subscription_service.h"
#include "app/log/secure_logger.h"
#include "app/nodes/config/dns_server_input.h"
#include "app/nodes/core_outbounds.h"
#include "app/routing/routing_core_port.h"
#include "app/routing/section/core_routing_hooks.h"
#include "app/runtime/spawn.h"
#include "app/storage/settings_service.h"
#include "app/system_net/lan/lan_proxy_credential_store.h"
#include "app/system_net/secure_storage_values.h"

#include <qcoro/qcorotask.h>

namespace {

// The shared LAN account as the settings page stored it; none when either half is missing.
QCoro::Task<std::optional<std::pair<QString, QString>>> storedLanCredentials()
{
    // The store is a local of the coroutine, so it stays alive in the coroutine's frame while the
    // read is pending.
    LanProxyCredentialStore store(SecureStorageValues::instance());
    const std::optional<LanProxyCredentials> credentials = co_await store.read();
    if (!credentials)
        co_return std::nullopt;
    co_return std::pair { credentials->user, credentials->pass };
}

} // namespace

ProxyConfigSources ProxyConfigSources::forProcess(KilnCoreService& core)
{
    // One routing port is shared by every call; being static, it can be used in the lambda below
    // without a capture and outlives each request.
    static const std::shared_ptr<RoutingCorePort> routing = RoutingCorePort::forProcess();
    ProxyConfigSources sources;
    sources.core = &core;
    sources.settings = core.neighbours().settings;
    sources.routingHooks = routingRulesHooks();
    sources.ruleSubscriptions = [] { return routing->userRuleSubscriptions(); };
    sources.lanCredentials = [] { return toFuture(storedLanCredentials()); };
    sources.refreshChainExit
        = [](const OutboundChainCapability& capability) { return UserSubscriptionService::instance().refreshChainExit(capability); };
    // Read when the build asks for it, not when the sources are wired, so a configuration that
    // arrives in between is still picked up. Without a configuration the list is empty.
    sources.airportDnsList = [] {
        const std::optional<AirportConfig>& config = AirportService::instance().config();
        return config ? config->dnsList : QStringList();
    };
    return sources;
}

Future<ProxyConfigBuildResult> KilnCoreService::buildProxyConfig(ServerNode node, std::optional<Json> capabilities,
    std::optional<QString> connectionSessionId, std::optional<LaneSplitPlan> laneSplit, std::optional<AirportRuleSnapshot> airportRules)
{
    // The request is a small value; it only has to live until the build ends.
    auto request = std::make_shared<ProxyConfigRequest>(ProxyConfigSources::forProcess(*this));
    Future<ProxyConfigBuildResult> built = request->build(
        std::move(node), std::move(capabilities), std::move(connectionSessionId), std::move(laneSplit), std::move(airportRules));
    // The empty callback exists for its capture. buildTask is a member coroutine that reads
    // m_sources again after each suspension, so the request must not be destroyed when this
    // function returns.
    built.onReady([request] {});
    return built;
}

ProxyConfigRequest::ProxyConfigRequest(ProxyConfigSources sources)
    : m_sources(std::move(sources))
{
}

Future<ProxyConfigBuildResult> ProxyConfigRequest::build(ServerNode node, std::optional<Json> capabilities,
    std::optional<QString> connectionSessionId, std::optional<LaneSplitPlan> laneSplit, std::optional<AirportRuleSnapshot> airportRules)
{
    return toFuture(
        buildTask(std::move(node), std::move(capabilities), std::move(connectionSessionId), std::move(laneSplit), std::move(airportRules)));
}

QCoro::Task<ProxyConfigBuildResult> ProxyConfigRequest::buildTask(ServerNode node, std::optional<Json> capabilities,
    std::optional<QString> connectionSessionId, std::optional<LaneSplitPlan> laneSplit, std::optional<AirportRuleSnapshot> airportRules)
{
    // Both pointers are dereferenced unconditionally, unlike the function members, which are
    // tested before use. A ProxyConfigSources put together by hand therefore needs core and
    // settings, and may leave the callbacks empty.
    SettingsService& settings = *m_sources.settings;
    KilnCoreService& core = *m_sources.core;

    std::optional<LanInboundOverride> lanInbound;
    if (settings.lanProxyEnabled()) {
        std::optional<std::pair<QString, QString>> credentials;
        if (m_sources.lanCredentials)
            credentials = co_await m_sources.lanCredentials();
        // The listener opens on all IPv4 interfaces only with a non-empty user and password. With
        // a user but an empty password, for example, lanInbound stays none and the build carries
        // on with a log line instead of failing.
        if (credentials && !credentials->first.isEmpty() && !credentials->second.isEmpty())
            lanInbound = LanInboundOverride { QStringLiteral("0.0.0.0"), credentials->first, credentials->second };
        else
            appLog(QStringLiteral("[KilnCore] LAN proxy toggle is ON but credentials are missing — falling back to loopback-only. "
                                  "User needs to set credentials in Settings → LAN Proxy."));
    }

    std::optional<QList<UserRuleSubscription>> ruleSubscriptions;
    if (m_sources.ruleSubscriptions)
        ruleSubscriptions = co_await m_sources.ruleSubscriptions();

    std::optional<ServerNode> chainExit;
    // Parsed from the capabilities, which are not moved here because the routing capability is
    // parsed from the same value further down.
    if (m_sources.refreshChainExit)
        chainExit = co_await m_sources.refreshChainExit(OutboundChainCapability::parse(capabilities));
    // With a chain exit the selected node becomes the first hop, so it has to pass the chain
    // check. Failing here gives the caller a specific error code before any document is assembled;
    // buildCoreOutbounds repeats the check for both nodes.
    if (chainExit && !isChainSafeTcpNode(node))
        throw ChainProxyError(QStringLiteral("chain_entry_protocol_unsupported"),
            QStringLiteral("The selected airport node cannot be used as a TCP chain entry."));
    // The two must not both reach the outbound list, since buildCoreOutbounds throws when it is
    // given a chain exit and a public lane node. Details carry the pool only when the plan has
    // one, otherwise they are null.
    if (chainExit && laneSplit) {
        // A chain exit always wins over a lane split.
        if (m_sources.recordLaneEvent)
            m_sources.recordLaneEvent(
                QStringLiteral("disabled_chain"), laneSplit->poolId ? Json { { "pool", laneSplit->poolId->toStdString() } } : Json());
        laneSplit.reset();
    }

    ProxyConfigInputs inputs(node);
    inputs.userRuleSubscriptions = std::move(ruleSubscriptions);
    inputs.tlsClientHelloSpecsText = core.tlsClientHelloSpecs();
    inputs.socksPort = core.socksPort();
    inputs.airportRules = std::move(airportRules);
    inputs.routingCapability = RoutingCapability::parse(capabilities);
    inputs.routeMode = core.requestedRouteMode();
    // The order matters: the bindings are asked about the mixed inbound only once they are
    // initialized, and until then it counts as unsupported.
    inputs.mixedInboundSupported = core.bindings().isInitialized() && core.bindings().mixedInboundSupported();
    // Copied, not moved, because the result at the end returns the same plan; chainExit is
    // likewise read again there.
    inputs.laneSplit = laneSplit;
    inputs.lanInbound = lanInbound;
    inputs.httpPort = core.httpPort();
    inputs.h2ProfilesText = core.h2Profiles();
    inputs.socksEnabled = settings.socksProxyEnabled();
    // Derived from the route mode set just above, so ad blocking is on in rule mode and off in the
    // other modes.
    inputs.blockAds = inputs.routeMode == RouteMode::rule;
    inputs.connectionSessionId = std::move(connectionSessionId);
    inputs.chainExit = chainExit;
    inputs.allowIntranetDns = settings.allowIntranetDns();

    // The dialog checks what it stores, but a value stored earlier (or by hand) may not be an
    // address; the core would refuse the whole document for it.
    QStringList customDns;
    for (const QString& server : settings.customDnsServers()) {
        if (isDnsServerAddress(server))
            customDns << server;
        else
            appLog(QStringLiteral("[KilnCore] Stored custom DNS server is not an IP address, left out: ") + server);
    }
    // Uses the filtered list. If every stored custom server was left out, customDns is empty and
    // the airport's list takes over, just as if the user had set none.
    const QStringList apiDns = ProxyConfig::apiDnsServers(customDns, m_sources.airportDnsList ? m_sources.airportDnsList() : QStringList());
    const QString document = co_await ProxyConfig::build(std::move(inputs), apiDns, m_sources.routingHooks, m_sources.recordLaneEvent);
    // The lane split returned is the one really used, so a caller sees none after a chain exit
    // displaced it.
    co_return ProxyConfigBuildResult { chainExit.has_value(), document, laneSplit };
}
