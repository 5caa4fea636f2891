#include "app/system_net/tun/tun_bypass_addresses.h"

#include "app/log/secure_logger.h"
#include "app/nodes/core_outbounds.h"
#include "app/platform/platform_services.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/timeout.h"
#include "app/system_net/system_net_errors.h"
#include "app/system_net/tun/tun_bypass_filters.h"

#include <QHostAddress>

using namespace TunBypassFilters;

namespace {

const QString kTunBypassAddressesLog = QStringLiteral("[KilnCore] ");

bool tunBypassAddressesIsIpLiteral(const QString& text)
{
    QHostAddress address;
    return address.setAddress(stripAddressBrackets(text));
}

bool isIpv4(const QString& text)
{
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol && text.count(QLatin1Char('.')) == 3;
}

QStringList ipv4Only(const QStringList& entries)
{
    QStringList result;
    for (const QString& entry : entries) {
        if (isIpv4(entry))
            result << entry;
    }
    return result;
}

void addHost(AddressSet& hosts, const QString& endpoint)
{
    const QString host = hostOfEndpoint(endpoint);
    if (!host.isEmpty() && !hosts.contains(host))
        hosts << host;
}

QString errorText(const std::exception& error)
{
    return systemNetErrorText(error);
}

} // namespace

TunBypassAddresses::TunBypassAddresses(TunSessionState& state, TunSessionHost& host, TunBypassSources& sources)
    : m_state(state)
    , m_host(host)
    , m_sources(sources)
{
}

QStringList TunBypassAddresses::builtInDnsResolvers()
{
    return { QStringLiteral("1.1.1.1"), QStringLiteral("1.0.0.1"), QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4"),
        QStringLiteral("208.67.222.222"), QStringLiteral("208.67.220.220"), QStringLiteral("94.140.14.14"), QStringLiteral("94.140.15.15"),
        QStringLiteral("76.76.2.0"), QStringLiteral("76.76.10.0") };
}

QStringList TunBypassAddresses::preResolvedNodeBypassIps(const ServerNode& node) const
{
    const QStringList found = m_state.preResolvedNodeIps.value(node.server() + QLatin1Char('|') + QString::number(node.port()));
    if (found.isEmpty())
        return {};
    return partitionBypassEntries(found, QStringLiteral("pre-resolved desktop TUN node"));
}

QCoro::Task<QStringList> TunBypassAddresses::resolveNodeBypassIps(ServerNode node)
{
    const QString host = node.server().trimmed();
    if (tunBypassAddressesIsIpLiteral(host))
        co_return ipv4Only(partitionBypassEntries({ host }, QStringLiteral("proxy node")));
    QStringList addresses;
    try {
        addresses = co_await withTimeout(m_sources.resolveWithClient(host), kNodeResolveLimit);
        if (!addresses.isEmpty())
            appLog(kTunBypassAddressesLog + QStringLiteral("Resolved TUN bypass host ") + host + QStringLiteral(" -> ")
                + listText(addresses) + QStringLiteral(" via NameResolverService"));
    } catch (const std::exception& error) {
        appLog(kTunBypassAddressesLog + QStringLiteral("Failed to resolve TUN bypass IPs for ") + host
            + QStringLiteral(" via NameResolverService: ") + errorText(error));
        addresses.clear();
    }
    co_return ipv4Only(partitionBypassEntries(addresses, QStringLiteral("proxy node")));
}

QCoro::Task<QStringList> TunBypassAddresses::nodeBypassIps(ServerNode node)
{
    const QStringList pre = preResolvedNodeBypassIps(node);
    if (!pre.isEmpty())
        co_return pre;
    co_return co_await resolveNodeBypassIps(node);
}

QCoro::Task<ServerNode> TunBypassAddresses::preResolveNodeForTun(ServerNode node, TunnelMode mode)
{
    const ServerNode mapped = co_await m_host.mapNodeToEntry(node);
    const QString host = mapped.server().trimmed();
    if (mode != TunnelMode::tun || host.isEmpty() || tunBypassAddressesIsIpLiteral(host))
        co_return mapped;
    const QStringList addresses = co_await resolveNodeBypassIps(mapped);
    if (addresses.isEmpty()) {
        appLog(kTunBypassAddressesLog + QStringLiteral("Desktop TUN node pre-resolve skipped: no IPs resolved for ") + host);
        co_return mapped;
    }
    const QStringList v4 = ipv4Only(addresses);
    const QString chosen = v4.isEmpty() ? addresses.first() : v4.first();
    const ServerNode dialled = nodeWithResolvedDialAddress(mapped, chosen, addresses);
    m_state.preResolvedNodeIps.insert(chosen + QLatin1Char('|') + QString::number(mapped.port()), addresses);
    appLog(kTunBypassAddressesLog + QStringLiteral("Desktop TUN pre-resolved node host ") + host + QStringLiteral(" -> ") + chosen
        + QStringLiteral(" (bypass_ips=") + QString::number(addresses.size()) + QLatin1Char(')'));
    co_return dialled;
}

QStringList TunBypassAddresses::dnsBypassIps()
{
    AddressSet addresses = builtInDnsResolvers();
    const QStringList entries = m_sources.customDnsServers() + m_sources.airportDnsServers();
    for (const QString& entry : entries) {
        const auto address = dnsServerAddress(entry);
        if (address && !isFakeIpAddress(*address) && !addresses.contains(*address))
            addresses << *address;
    }
    if (!addresses.isEmpty())
        appLog(kTunBypassAddressesLog + QStringLiteral("Native desktop TUN DNS bypass IPs: ") + listText(addresses));
    return addresses;
}

QCoro::Task<QStringList> TunBypassAddresses::resolveSystemHost(QString host)
{
    if (tunBypassAddressesIsIpLiteral(host))
        co_return QStringList { stripAddressBrackets(host) };
    try {
        co_return co_await withTimeout(m_sources.resolveWithSystem(host), kHostResolveLimit);
    } catch (const std::exception& error) {
        appLog(kTunBypassAddressesLog + QStringLiteral("Failed to resolve initial control-plane bypass IP for ") + host
            + QStringLiteral(": ") + errorText(error)
            + QStringLiteral(" - middleware traffic for this host will tunnel through the exit node this session"));
    }
    co_return QStringList();
}

QCoro::Task<QStringList> TunBypassAddresses::resolveInitialControlPlaneBypass()
{
    AddressSet hosts;
    try {
        addHost(hosts, m_sources.middlewareCurrentUrl());
    } catch (const std::exception& error) {
        appLog(
            kTunBypassAddressesLog + QStringLiteral("MiddlewareManager.currentUrl not available for initial bypass: ") + errorText(error));
    }
    try {
        addHost(hosts, m_sources.apiDomainCurrent());
    } catch (const std::exception& error) {
        appLog(kTunBypassAddressesLog + QStringLiteral("ApiDomainManager.currentDomain not available for initial bypass: ")
            + errorText(error));
    }
    const QStringList origins = m_sources.defaultBackendOrigins();
    if (!origins.isEmpty())
        addHost(hosts, origins.first());
    if (hosts.isEmpty()) {
        appLog(kTunBypassAddressesLog
            + QStringLiteral("Initial control-plane bypass has no active hosts; falling back to full control-plane enumeration"));
        co_return (co_await resolveControlPlaneBypass()).ips;
    }

    QList<Future<QStringList>> lookups;
    for (const QString& host : std::as_const(hosts))
        lookups << toFuture(resolveSystemHost(host));
    Future<ControlPlaneBypassResult> reality = toFuture(resolveApiRealityBypass());
    QStringList found;
    for (const auto& lookup : lookups)
        found += co_await lookup;
    AddressSet ips = partitionBypassEntries(found, QStringLiteral("initial control-plane"));
    addAddresses(ips, (co_await reality).ips);
    appLog(kTunBypassAddressesLog + QStringLiteral("Initial control-plane bypass resolved ") + QString::number(hosts.size())
        + QStringLiteral(" host(s) plus signed API REALITY entries to ") + QString::number(ips.size())
        + QStringLiteral(" IP(s); full list will reconcile after start"));
    co_return ips;
}

QCoro::Task<ControlPlaneBypassResult> TunBypassAddresses::resolveDohHost(QString host)
{
    if (tunBypassAddressesIsIpLiteral(host))
        co_return ControlPlaneBypassResult { partitionBypassEntries({ stripAddressBrackets(host) }, QStringLiteral("control-plane")),
            true };
    try {
        const QStringList answer = co_await withTimeout(m_sources.resolveWithDoh(host, kHostResolveLimit), kHostResolveLimit);
        const QStringList ips = partitionBypassEntries(answer, QStringLiteral("control-plane"));
        co_return ControlPlaneBypassResult { ips, !answer.isEmpty() };
    } catch (const std::exception& error) {
        appLog(kTunBypassAddressesLog + QStringLiteral("Failed to resolve control-plane bypass IP for ") + host + QStringLiteral(": ")
            + errorText(error) + QStringLiteral(" — retaining the last applied route during a live session"));
    }
    co_return ControlPlaneBypassResult { {}, false };
}

QCoro::Task<ControlPlaneBypassResult> TunBypassAddresses::resolveControlPlaneBypass()
{
    AddressSet hosts;
    const QStringList origins = m_sources.defaultBackendOrigins();
    for (const QString& origin : origins)
        addHost(hosts, origin);
    if (!origins.isEmpty())
        addHost(hosts, origins.first());
    try {
        const QStringList nodes = m_sources.middlewareNodeAddresses();
        if (!nodes.isEmpty())
            appLog(kTunBypassAddressesLog + QStringLiteral("MiddlewareManager contributed ") + QString::number(nodes.size())
                + QStringLiteral(" node(s) to bypass list"));
        for (const QString& node : nodes)
            addHost(hosts, node);
    } catch (const std::exception& error) {
        appLog(kTunBypassAddressesLog + QStringLiteral("MiddlewareManager.nodes not available for bypass enum: ") + errorText(error));
    }
    try {
        const QStringList nodes = m_sources.apiDomainNodeAddresses();
        if (!nodes.isEmpty())
            appLog(kTunBypassAddressesLog + QStringLiteral("ApiDomainManager contributed ") + QString::number(nodes.size())
                + QStringLiteral(" node(s) to bypass list"));
        for (const QString& node : nodes)
            addHost(hosts, node);
    } catch (const std::exception& error) {
        appLog(kTunBypassAddressesLog + QStringLiteral("ApiDomainManager.nodes not available for bypass enum: ") + errorText(error));
    }
    if (hosts.isEmpty())
        co_return co_await resolveApiRealityBypass();

    Future<ControlPlaneBypassResult> reality = toFuture(resolveApiRealityBypass());
    QList<Future<ControlPlaneBypassResult>> lookups;
    for (const QString& host : std::as_const(hosts))
        lookups << toFuture(resolveDohHost(host));
    const ControlPlaneBypassResult realityResult = co_await reality;
    AddressSet ips = realityResult.ips;
    bool complete = realityResult.complete;
    for (const auto& lookup : lookups) {
        const ControlPlaneBypassResult result = co_await lookup;
        addAddresses(ips, result.ips);
        complete = complete && result.complete;
    }
    co_return ControlPlaneBypassResult { partitionBypassEntries(ips, QStringLiteral("control-plane")), complete };
}

QCoro::Task<ControlPlaneBypassResult> TunBypassAddresses::resolveApiRealityBypass()
{
    Clock& clock = Clock::instance();
    const Duration started = clock.monotonicNow();
    const auto remaining = [&] { return kRealityBudget - (clock.monotonicNow() - started); };

    std::optional<Json> document;
    try {
        if (remaining() <= Duration(0))
            co_return ControlPlaneBypassResult { {}, false };
        document = co_await withTimeout(m_sources.apiTransportDocument(), remaining());
    } catch (const TimeoutError&) {
        appLog(kTunBypassAddressesLog + QStringLiteral("API REALITY bypass: API entry metadata timed out"));
        co_return ControlPlaneBypassResult { {}, false };
    } catch (const std::exception& error) {
        appLog(kTunBypassAddressesLog + QStringLiteral("API REALITY bypass: API entry metadata unavailable: ") + errorText(error));
        co_return ControlPlaneBypassResult { {}, false };
    }
    if (remaining() <= Duration(0))
        co_return ControlPlaneBypassResult { {}, false };

    AddressSet entries;
    const Json* enabled = document ? jsonEntry(*document, "enabled") : nullptr;
    const Json* platforms = document ? jsonEntry(*document, "platforms") : nullptr;
    const Json* list = document ? jsonEntry(*document, "entries") : nullptr;
    const bool forUs = platforms && platforms->is_array() && std::any_of(platforms->begin(), platforms->end(), [](const Json& p) {
        return p.is_string() && p.get<std::string>() == kHostPlatformName;
    });
    if (enabled && enabled->is_boolean() && enabled->get<bool>() && forUs && list && list->is_array()) {
        for (const Json& entry : *list) {
            const auto address = entry.is_object() ? jsonString(jsonEntry(entry, "address")) : std::nullopt;
            if (address && !address->empty() && !entries.contains(toQString(*address)))
                entries << toQString(*address);
        }
    }
    if (entries.isEmpty())
        co_return ControlPlaneBypassResult { {}, true };

    QList<Future<QStringList>> lookups;
    for (const QString& entry : std::as_const(entries)) {
        const Duration left = remaining();
        lookups << (left > Duration(0) ? withTimeout(m_sources.resolveWithDoh(entry, left), left)
                                       : Future<QStringList>::failed(std::make_exception_ptr(TimeoutError())));
    }
    AddressSet found;
    bool complete = true;
    for (const auto& lookup : lookups) {
        try {
            const QStringList answer = co_await lookup;
            addAddresses(found, answer);
            complete = complete && !answer.isEmpty();
        } catch (const std::exception&) {
            complete = false;
        }
    }
    complete = complete && remaining() > Duration(0);
    co_return ControlPlaneBypassResult { partitionBypassEntries(found, QStringLiteral("API REALITY entries")), complete };
}
