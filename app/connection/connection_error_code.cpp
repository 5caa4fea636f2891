#include "app/connection/connection_error_code.h"

#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace {

using FailureKind = ConnectionFailureKind;

struct CodeRule {
    FailureKind kind;
    const char* code;
    const char* reason;
    // UTF-8; the rule matches when the lower-cased text contains any of them.
    std::vector<const char*> phrases;
    // Replaces the phrase test where a rule needs more than "contains any".
    bool (*matches)(const QString& lower) = nullptr;
};

bool connectionErrorCodeContainsAny(const QString& lower, std::initializer_list<const char*> phrases)
{
    return std::any_of(phrases.begin(), phrases.end(), [&](const char* p) { return lower.contains(QString::fromUtf8(p)); });
}

bool isAuthOrPolicy(const QString& lower)
{
    static const QRegularExpression statusCode(QStringLiteral("\\b(?:401|403|407)\\b"));
    return connectionErrorCodeContainsAny(lower,
               { "auth_or_policy", "blocked by account", "proxy authentication", "auth fail", "authentication failed", "unauthorized",
                   "status 407", "status 401", "status 403" })
        || statusCode.match(lower).hasMatch();
}

// "/dev/net/tun" in a router's text belongs to the router's TUN data plane; on this desktop
// client the same path names the desktop TUN device, whose failure has its own code.
bool isRouterTunUnavailable(const QString& lower)
{
    return lower.contains(QLatin1String("kmod-tun"))
        || (lower.contains(QLatin1String("/dev/net/tun"))
            && connectionErrorCodeContainsAny(lower, { "openwrt", "router", "cored", "opkg" }));
}

bool isTlsHandshake(const QString& lower)
{
    return lower.contains(QLatin1String("tls")) && lower.contains(QLatin1String("handshake"));
}

const std::vector<CodeRule>& connectionErrorCodeRules()
{
    static const std::vector<CodeRule> table {
        { FailureKind::macTunCleanupUnconfirmed, "TW-C102", "tun_helper_cleanup_unconfirmed",
            { "stale macos tun route/dns cleanup", "macos tun route/dns cleanup was not confirmed", "macos tun cleanup was not confirmed",
                "macos tun rollback stop failed", "helper did not confirm daemon-start rollback", "helper did not confirm no-fd rollback",
                "dns failure rollback was not confirmed", "connectivity probe rollback was not confirmed" } },
        { FailureKind::macTunHelperUnavailable, "TW-C103", "tun_helper_unavailable",
            { "macos tun helper is ", "macos tun daemon start failed", "macos tun daemon did not return a utun fd",
                "macostundaemonnotreadyexception", "installedoutdated", "installednotrunning", "backendnotwired" } },
        { FailureKind::localPortInUse, "TW-C104", "port_in_use",
            { "local proxy port already in use", "address already in use", "port_in_use" } },
        { FailureKind::ruleMetadataUnavailable, "TW-C206", "rule_metadata_unavailable",
            { "providerv3contractincompatibility", "rulesubscriptionexception", "rulesubscriptionunavailableexception",
                "rulesubscriptionconnectblocked",
                // cjk-ok: wording of the core's and the service's errors, matched
                "rule subscription operation discarded", "规则元数据", "规则订阅", "拦截规则" } },
        { FailureKind::tunRouteFailure, "TW-C403", "tun_route_failed",
            { "transactional_tun_target_unresolved", "transactional_tun_bypass_preparation_failed" } },
        { FailureKind::tunDataPlaneFailure, "TW-C405", "tun_data_plane_failed", { "transactional_egress_data_plane_unavailable" } },
        { FailureKind::startupRecoveryRequired, "TW-C105", "startup_recovery_required",
            { "transactional_egress_", "transactional_tun_", "selected_node_persistence_failed", "tun_bypass_rollback_unconfirmed" } },
        { FailureKind::cleanupPending, "TW-C101", "cleanup_pending",
            { "still shutting down", "could not be confirmed stopped", "cleanup incomplete", "refusing new start", "cleanup_pending",
                "core_teardown_pending", "cleanup did not finish safely", "cleanup raised an unexpected error", "invalid lifecycle state",
                "tunnel disconnect did not complete" } },
        { FailureKind::windowsSystemProxyRestoreFailed, "TW-C106", "system_proxy_restore_failed",
            { "windows proxy settings could not be restored", "windows proxy setting could not be reset" } },
        { FailureKind::systemProxyRestoreFailed, "TW-C106", "system_proxy_restore_failed",
            { "proxy settings could not be restored", "proxy setting could not be reset", "disable system proxy manually",
                "networksetup disable failed" } },
        { FailureKind::tunResourceGuard, "TW-C406", "tun_resource_guard",
            { "tun memory usage exceeded", "tun fake-ip allocator assigned reserved address", "routing loop" } },
        { FailureKind::openWrtTunUnavailable, "TW-C407", "openwrt_tun_unavailable", {}, isRouterTunUnavailable },
        { FailureKind::tunUnavailable, "TW-C402", "tun_unavailable", { "/dev/net/tun" } },
        { FailureKind::openWrtDataPlaneFailure, "TW-C408", "openwrt_data_plane_failed",
            { "tun data plane unavailable", "the tun data plane is permanently unavailable", "host resolver" } },
        { FailureKind::chainCoreUnsupported, "TW-C601", "chain_core_unsupported", { "chain_core_unsupported" } },
        { FailureKind::chainIntentUnverified, "TW-C606", "chain_intent_unverified", { "chain_intent_unverified" } },
        { FailureKind::chainExitUnavailable, "TW-C602", "chain_exit_unavailable", { "chain_exit_unavailable" } },
        { FailureKind::chainEntryProtocolUnsupported, "TW-C603", "chain_entry_protocol_unsupported",
            { "chain_entry_protocol_unsupported" } },
        { FailureKind::chainExitProtocolUnsupported, "TW-C604", "chain_exit_protocol_unsupported", { "chain_exit_protocol_unsupported" } },
        { FailureKind::routingRegexUnsupported, "TW-C605", "routing_regex_unsupported", { "routing_regex_unsupported" } },
        { FailureKind::vpnEstablishmentTimeout, "TW-C406", "vpn_establishment_timeout", { "vpn_not_established_after_core_start" } },
        { FailureKind::vpnPermissionDenied, "TW-C401", "vpn_permission_denied", { "vpn_permission_denied" } },
        { FailureKind::tunDnsFailure, "TW-C404", "tun_dns_failed",
            { "local dns server failed to start", "zyn_dns_server_start", "core fake-dns resolver", "fake-dns (:15353)",
                "system dns was redirected to loopback" } },
        { FailureKind::tunRouteFailure, "TW-C403", "tun_route_failed",
            { "failed to capture the macos physical network interface", "direct-egress preparation api", "failed to resolve node",
                "has no ipv4 address for a bypass route", "tun_target_unresolved", "without it the encrypted tunnel would loop" } },
        { FailureKind::tunDataPlaneFailure, "TW-C405", "tun_data_plane_failed",
            { "failed to start tun data plane", "zyn_tun_start_with_fd", "tun data plane", "data_plane_unavailable",
                "tunnel connectivity verification failed", "tun started but" } },
        { FailureKind::tunUnavailable, "TW-C402", "tun_unavailable",
            { "desktop tun is not available", "desktop tun mode is not yet available", "tun pre-flight failed", "tun startup timed out",
                "tun startup polling timed out", "tun async start failed", "tun async start refused", "failed to start desktop tun mode",
                "wintun" } },
        { FailureKind::nodeConfiguration, "TW-C202", "config_error",
            { "node_config_generation_failed", "fatal_config", "failed to parse config", "config_json", "not valid utf-8",
                "reality outbound: pbk missing", "reality outbound: publickey missing", "auth missing", "secretkey missing",
                "proxy node has no supported outbound configuration" } },
        { FailureKind::nodeConfiguration, "TW-C202", "build_failed", { "failed to build instance" } },
        { FailureKind::corePanic, "TW-C201", "core_panic", { "panic" } },
        { FailureKind::engineState, "TW-C201", "engine_state", { "runtime not initialized", "engine already running", "engine_state" } },
        { FailureKind::hostPreparationFailed, "TW-C205", "host_preparation_failed", { "host_connect_preparation_failed" } },
        { FailureKind::coreUnavailable, "TW-C201", "core_unavailable",
            { "core_host_died", "core_host_timeout", "core_host_unavailable", "failed to load kiln core library",
                "kiln runtime initialization failed", "core connection failed", "core_unavailable" } },
        { FailureKind::capabilityMissing, "TW-C203", "capability_missing",
            { "capability_missing", "capability that is not available", "core build does not expose" } },
        { FailureKind::listenerFailed, "TW-C204", "listener_failed",
            { "inbound listener", "listener failed to start", "listener_failed" } },
        { FailureKind::authOrPolicy, "TW-C306", "auth_failed", {}, isAuthOrPolicy },
        { FailureKind::realityHandshake, "TW-C307", "reality_handshake", { "reality" } },
        { FailureKind::tlsHandshake, "TW-C307", "tls_handshake", {}, isTlsHandshake },
        { FailureKind::handshake, "TW-C307", "handshake_failed", { "handshake" } },
        { FailureKind::warmupTimeout, "TW-C308", "warmup_timeout", { "core warmup", "warmup timed out", "retryable_warmup" } },
        // cjk-ok: wording of the core's and the service's errors, matched
        { FailureKind::noNetwork, "TW-C303", "no_network", { "连接路由器失败" } },
        { FailureKind::connectTimeout, "TW-C301", "connect_timeout",
            { "connection timed out", "connect timeout", "timed out after", "timeoutexception", "connection_preparation_timeout",
                "timed out" } },
        { FailureKind::connectionRefused, "TW-C304", "connection_refused", { "connection refused", "actively refused" } },
        { FailureKind::connectionReset, "TW-C305", "connection_reset", { "connection reset", "reset by peer" } },
        { FailureKind::dnsFailure, "TW-C302", "dns_fail", { "dns", "failed to resolve", "name resolution", "no such host" } },
        { FailureKind::noNetwork, "TW-C303", "no_network",
            // cjk-ok: wording of the core's and the service's errors, matched
            { "network is unreachable", "no route to host", "offline", "no network", "network error", "网络错误",
                "subscription_fetch_timeout" } },
        { FailureKind::routeFailed, "TW-C501", "route_failed", { "route_fallback_recommended", "this route failed" } },
    };
    return table;
}

bool ruleMatches(const CodeRule& rule, const QString& lower)
{
    if (rule.matches)
        return rule.matches(lower);
    return std::any_of(rule.phrases.begin(), rule.phrases.end(), [&](const char* p) { return lower.contains(QString::fromUtf8(p)); });
}

} // namespace

QString connectionFailureKindText(ConnectionFailureKind kind)
{
    static const char* const names[] = { "unknown", "cleanupPending", "macTunCleanupUnconfirmed", "macTunHelperUnavailable",
        "localPortInUse", "startupRecoveryRequired", "systemProxyRestoreFailed", "windowsSystemProxyRestoreFailed", "corePanic",
        "engineState", "coreUnavailable", "nodeConfiguration", "capabilityMissing", "listenerFailed", "hostPreparationFailed",
        "ruleMetadataUnavailable", "connectTimeout", "dnsFailure", "noNetwork", "connectionRefused", "connectionReset", "authOrPolicy",
        "realityHandshake", "tlsHandshake", "handshake", "warmupTimeout", "vpnPermissionDenied", "tunUnavailable", "tunRouteFailure",
        "tunDnsFailure", "tunDataPlaneFailure", "tunResourceGuard", "vpnEstablishmentTimeout", "openWrtTunUnavailable",
        "openWrtDataPlaneFailure", "routeFailed", "chainCoreUnsupported", "chainExitUnavailable", "chainEntryProtocolUnsupported",
        "chainExitProtocolUnsupported", "routingRegexUnsupported", "chainIntentUnverified" };
    static_assert(std::size(names) == static_cast<size_t>(ConnectionFailureKind::chainIntentUnverified) + 1);
    return QStringLiteral("ConnectionFailureKind.") + QLatin1String(names[static_cast<size_t>(kind)]);
}

ConnectionErrorCode classifyConnectionError(const QString& text)
{
    const QString trimmed = text.trimmed();
    ConnectionErrorCode result { ConnectionFailureKind::unknown, QStringLiteral("TW-C000"), QStringLiteral("unknown"), {} };
    if (trimmed.isEmpty())
        return result;
    const QString lower = trimmed.toLower();
    for (const CodeRule& rule : connectionErrorCodeRules()) {
        if (!ruleMatches(rule, lower))
            continue;
        result.kind = rule.kind;
        result.code = QLatin1String(rule.code);
        result.reason = QLatin1String(rule.reason);
        if (rule.kind == ConnectionFailureKind::localPortInUse)
            result.ports = parseOccupiedPorts(trimmed);
        break;
    }
    return result;
}

QList<int> parseOccupiedPorts(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("local proxy port already in use:\\s*([0-9,\\s]+)"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return {};
    QList<int> ports;
    for (const QString& piece : match.captured(1).split(QLatin1Char(','))) {
        bool ok = false;
        const int port = piece.trimmed().toInt(&ok, 10);
        if (ok && port >= 1 && port <= 65535 && !ports.contains(port))
            ports.append(port);
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}
