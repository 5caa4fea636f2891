#pragma once

// The diagnostic code a connect or teardown failure reaches the user with: "TW-C" and three
// digits, worked out from the failure text's wording (the core's, the connect sequence's and
// the teardown's texts are all English).

#include <QList>
#include <QString>

enum class ConnectionFailureKind {
    unknown,
    cleanupPending,
    macTunCleanupUnconfirmed,
    macTunHelperUnavailable,
    localPortInUse,
    startupRecoveryRequired,
    systemProxyRestoreFailed,
    windowsSystemProxyRestoreFailed,
    corePanic,
    engineState,
    coreUnavailable,
    nodeConfiguration,
    capabilityMissing,
    listenerFailed,
    hostPreparationFailed,
    ruleMetadataUnavailable,
    connectTimeout,
    dnsFailure,
    noNetwork,
    connectionRefused,
    connectionReset,
    authOrPolicy,
    realityHandshake,
    tlsHandshake,
    handshake,
    warmupTimeout,
    vpnPermissionDenied,
    tunUnavailable,
    tunRouteFailure,
    tunDnsFailure,
    tunDataPlaneFailure,
    tunResourceGuard,
    vpnEstablishmentTimeout,
    openWrtTunUnavailable,
    openWrtDataPlaneFailure,
    routeFailed,
    chainCoreUnsupported,
    chainExitUnavailable,
    chainEntryProtocolUnsupported,
    chainExitProtocolUnsupported,
    routingRegexUnsupported,
    chainIntentUnverified,
};

// "ConnectionFailureKind." followed by the value's name.
QString connectionFailureKindText(ConnectionFailureKind kind);

struct ConnectionErrorCode {
    ConnectionFailureKind kind = ConnectionFailureKind::unknown;
    QString code;
    QString reason;
    // Only for localPortInUse: the ports the text names, sorted, each once.
    QList<int> ports;
};

// The first phrase rule that matches the lower-cased text decides; no match, or no text,
// gives "TW-C000".
ConnectionErrorCode classifyConnectionError(const QString& text);

// The ports after "local proxy port already in use:" in the text as it was written.
QList<int> parseOccupiedPorts(const QString& text);
