#include "app/api/client_bootstrap_errors.h"

QString clientBootstrapErrorKindName(ClientBootstrapErrorKind kind)
{
    switch (kind) {
    case ClientBootstrapErrorKind::noTrustedOrigin:
        return QStringLiteral("noTrustedOrigin");
    case ClientBootstrapErrorKind::invalidScope:
        return QStringLiteral("invalidScope");
    case ClientBootstrapErrorKind::scopeMismatch:
        return QStringLiteral("scopeMismatch");
    case ClientBootstrapErrorKind::airportNotFound:
        return QStringLiteral("airportNotFound");
    case ClientBootstrapErrorKind::airportInactive:
        return QStringLiteral("airportInactive");
    case ClientBootstrapErrorKind::requestRejected:
        return QStringLiteral("requestRejected");
    case ClientBootstrapErrorKind::redirectRefused:
        return QStringLiteral("redirectRefused");
    case ClientBootstrapErrorKind::responseTooLarge:
        return QStringLiteral("responseTooLarge");
    case ClientBootstrapErrorKind::malformedBody:
        return QStringLiteral("malformedBody");
    case ClientBootstrapErrorKind::schemaInvalid:
        return QStringLiteral("schemaInvalid");
    case ClientBootstrapErrorKind::timeout:
        return QStringLiteral("timeout");
    case ClientBootstrapErrorKind::unavailable:
        return QStringLiteral("unavailable");
    case ClientBootstrapErrorKind::transport:
        return QStringLiteral("transport");
    }
    return QString();
}

bool clientBootstrapErrorKindStops(ClientBootstrapErrorKind kind)
{
    return kind != ClientBootstrapErrorKind::unavailable && kind != ClientBootstrapErrorKind::transport;
}

QString clientBootstrapFailureName(ClientBootstrapFailure failure)
{
    switch (failure) {
    case ClientBootstrapFailure::fetchFailed:
        return QStringLiteral("fetchFailed");
    case ClientBootstrapFailure::invalidAirportId:
        return QStringLiteral("invalidAirportId");
    case ClientBootstrapFailure::airportDisabled:
        return QStringLiteral("airportDisabled");
    case ClientBootstrapFailure::networkError:
        return QStringLiteral("networkError");
    case ClientBootstrapFailure::transportModeInvalid:
        return QStringLiteral("transportModeInvalid");
    }
    return QString();
}

QString clientBootstrapFailureText(ClientBootstrapFailure failure)
{
    return QStringLiteral("ClientBootstrapFailure.") + clientBootstrapFailureName(failure);
}
