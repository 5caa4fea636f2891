#pragma once

// The core configuration document handed to zyn_begin: log level, DNS, inbounds, outbounds,
// routing and policy in the core's compact key language, checked so that every tag the
// routing names is an installed outbound. The assembly runs on a worker; the caller gathers
// the inputs on the main thread.

#include "app/nodes/config/proxy_config_inputs.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QStringList>

#include <functional>

// Records an entry-lane code with its details (null when none); main thread.
using LaneEventRecorder = std::function<void(const QString& code, const Json& details)>;

class ProxyConfig {
public:
    ProxyConfig() = delete;

    // The document as compact JSON. apiDnsServers comes from apiDnsServers() on the caller's
    // thread; the build's log lines and lane codes are replayed there when it ends.
    static Future<QString> build(
        ProxyConfigInputs inputs, QStringList apiDnsServers, CoreRoutingHooks hooks, LaneEventRecorder recordLaneEvent = {});

    // The worker's part: the document for the build time nowMicros (microseconds since the epoch).
    static Json assemble(const ProxyConfigInputs& inputs, const QStringList& apiDnsServers, qint64 nowMicros, const CoreRoutingHooks& hooks,
        CoreRoutingEffects& effects);

    static Json inbounds(
        bool socksEnabled, int httpPort, const std::optional<LanInboundOverride>& lanInbound, bool mixedInboundSupported, int socksPort);
    static Json dns(bool allowIntranetDns, const QStringList& apiDnsServers, RouteMode routeMode,
        const std::optional<AirportRuleSnapshot>& airportRules);
    static Json domesticDnsServers(bool allowIntranetDns);
    static Json policy();
    // The user's custom servers when there are any, else the airport's "dns_list".
    static QStringList apiDnsServers(const QStringList& customDnsServers, const QStringList& airportDnsList);
    // Throws NodeStateError naming the first routing tag that no outbound installs.
    static void checkOutboundTags(const Json& document);

    // The build time in microseconds since the epoch; the runtime clock unless replaced.
    static std::function<qint64()> clock;

    // Resolver addresses of the DNS section: the domestic public resolver (port 53 with the
    // domestic list) and the two overseas ones used when no API servers exist.
    static const QString& domesticResolver();
    static const QStringList& overseasResolvers();
    // The four geographic categories and 45 domestic video-platform suffixes resolved at home.
    static const QStringList& domesticDnsDomains();
};
