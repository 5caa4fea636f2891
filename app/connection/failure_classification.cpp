#include "app/connection/failure_classification.h"

#include <algorithm>

namespace {

bool failureClassificationContainsAny(const QString& lower, std::initializer_list<const char*> phrases)
{
    return std::any_of(phrases.begin(), phrases.end(), [&](const char* p) { return lower.contains(QLatin1String(p)); });
}

FailureClassification make(const char* stage, const char* reason, const char* scope)
{
    return { QLatin1String(stage), QLatin1String(reason), QLatin1String(scope) };
}

} // namespace

Json FailureClassification::toJson() const
{
    return Json { { "stage", stage.toStdString() }, { "reason", reason.toStdString() }, { "scope", scope.toStdString() } };
}

FailureClassification classifyVpnStartError(const QString& text)
{
    const QString lower = text.toLower();
    if (lower.contains(QLatin1String("vpn_not_established_after_core_start")))
        return make("local_setup", "vpn_establishment_timeout", "local");
    if (failureClassificationContainsAny(lower, { "vpn_permission_denied", "requires administrator", "administrator privileges" }))
        return make("local_setup", "permission_denied", "local");
    if (failureClassificationContainsAny(lower, { "local proxy port already in use", "address already in use" }))
        return make("local_setup", "port_in_use", "local");
    if (lower.contains(QLatin1String("failed to load kiln core")))
        return make("local_setup", "runtime_unavailable", "local");
    if (failureClassificationContainsAny(lower,
            { "kiln runtime initialization failed", "macos tun helper is", "macos tun daemon start failed",
                "macos tun daemon did not return a utun fd", "local dns server failed to start", "core build does not expose zyn_" })
        || (lower.contains(QLatin1String("wintun")) && lower.contains(QLatin1String("failed"))))
        return make("local_setup", "runtime_unavailable", "local");
    if (failureClassificationContainsAny(lower, { "config_invalid", "invalid config", "node_config_generation_failed" }))
        return make("build", "config_invalid", "local");
    if (failureClassificationContainsAny(lower, { "failed to resolve", "dns resolution failed" }))
        return make("resolve", "dns_failed", "unknown");
    if (lower.contains(QLatin1String("connection refused")))
        return make("dial", "connection_refused", "path");
    if (failureClassificationContainsAny(lower, { "network is unreachable", "no route to host" }))
        return make("dial", "network_unreachable", "path");
    if (lower.contains(QLatin1String("certificate")) && failureClassificationContainsAny(lower, { "invalid", "expired", "verify" }))
        return make("tls_handshake", "certificate_rejected", "path");
    if (lower.contains(QLatin1String("handshake")) && failureClassificationContainsAny(lower, { "failed", "error" }))
        return make("handshake", "handshake_failed", "path");
    if (!failureClassificationContainsAny(lower, { "timed out", "timeout" }))
        return make("connect", "unclassified", "unknown");
    return make("connect", "timeout", "unknown");
}
