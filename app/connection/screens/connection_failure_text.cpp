#include "app/connection/screens/connection_failure_text.h"

#include "app/connection/connection_error_code.h"
#include "app/platform/platform_services.h"
#include "app/shell/l10n/app_localizations.h"

#include <QStringList>

#include <string_view>

namespace {

QString kindMessage(const AppLocalizations& t, const ConnectionErrorCode& error)
{
    using K = ConnectionFailureKind;
    switch (error.kind) {
    case K::unknown:
        return t.failGeneric();
    case K::cleanupPending:
        return t.failPreviousShutdown();
    case K::macTunCleanupUnconfirmed:
        return t.failTunCleanup();
    case K::macTunHelperUnavailable:
        return t.failMacosTunHelper();
    case K::localPortInUse: {
        if (error.ports.isEmpty())
            return t.failLocalPortInUse();
        QStringList ports;
        for (int port : error.ports)
            ports.append(QString::number(port));
        return t.failLocalPortsInUse(ports.join(QStringLiteral(", ")));
    }
    case K::startupRecoveryRequired:
        return t.failSwitchRecovery();
    case K::systemProxyRestoreFailed:
        // The desktop back-ends this build restores through are Linux's.
        return std::string_view(kHostPlatformName) == "macos" ? t.failMacosProxyRestore() : t.failLinuxProxyRestore();
    case K::windowsSystemProxyRestoreFailed:
        return t.failWindowsProxyRestore();
    case K::coreUnavailable:
    case K::corePanic:
    case K::engineState:
        return t.failEngineStart();
    case K::hostPreparationFailed:
        return t.failClientPrepare();
    case K::nodeConfiguration:
        return t.failNodeConfigInvalid();
    case K::capabilityMissing:
        return t.failNodeNeedsFeature();
    case K::routeFailed:
        return t.failRouteFailed();
    case K::authOrPolicy:
        return t.failConnectionBlocked();
    case K::realityHandshake:
    case K::tlsHandshake:
    case K::handshake:
        return t.failHandshake();
    case K::warmupTimeout:
        return t.failEngineWarmup();
    case K::connectTimeout:
        return t.failConnectionTimeout();
    case K::dnsFailure:
        return t.failNodeAddressUnresolved();
    case K::noNetwork:
        return t.failNetworkUnavailable();
    case K::connectionRefused:
        return t.failNodeRefused();
    case K::connectionReset:
        return t.failConnectionReset();
    case K::listenerFailed:
        return t.failListenerStart();
    case K::vpnPermissionDenied:
        return t.failVpnPermission();
    case K::vpnEstablishmentTimeout:
        return t.failSystemVpnStart();
    case K::tunUnavailable:
        return t.failTunCannotStart();
    case K::tunRouteFailure:
        return t.failTunRoute();
    case K::tunDnsFailure:
        return t.failTunDns();
    case K::tunDataPlaneFailure:
        return t.failTunDataPlane();
    case K::tunResourceGuard:
        return t.failTunSafetyStop();
    case K::chainCoreUnsupported:
        return t.failChainUnsupportedClient();
    case K::chainExitUnavailable:
        return t.failChainExitUnavailable();
    case K::chainIntentUnverified:
        return t.failChainSettingsUnreadable();
    case K::chainEntryProtocolUnsupported:
        return t.failChainAirportNode();
    case K::chainExitProtocolUnsupported:
        return t.failChainExitProtocol();
    case K::routingRegexUnsupported:
        return t.failRegexRouting();
    case K::openWrtTunUnavailable:
        return t.failRouterTunDataPlane();
    case K::openWrtDataPlaneFailure:
        return t.failRouterDataPlane();
    case K::ruleMetadataUnavailable:
        return t.failRoutingMetadata();
    }
    return t.failGeneric();
}

} // namespace

QString connectionFailureText(const AppLocalizations& texts, const QString& failureText)
{
    const ConnectionErrorCode error = classifyConnectionError(failureText);
    return kindMessage(texts, error) + QLatin1Char(' ') + texts.diagnosticCode(error.code);
}
