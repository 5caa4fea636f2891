#pragma once

// The deployment's built-in values, chosen here and nowhere else: the tenant identifier, the
// bootstrap origins of the operator's API, the signed transport document and the hosts update
// links may point at. A developer build that names the loopback service double in its
// developer configuration (VELMORA_DEV_BOOTSTRAP_ORIGINS, VELMORA_DEV_TRANSPORT_KEY,
// VELMORA_DEV_TRANSPORT_DOCUMENT, VELMORA_DEV_DOWNLOAD_HOST) takes the double's values instead.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace DeploymentValues {

// The built-in default tenant identifier.
QString defaultAirportId();
// The build's client transport mode as its wire text.
QString clientTransportMode();

// One HTTPS origin of the operator's API.
QString legacyBackendOrigin();
// legacyBackendOrigin followed by the further origins (split from one comma-separated text).
QStringList defaultBackendOrigins();
// legacyBackendOrigin followed by defaultBackendOrigins: the bootstrap's walk, before checks.
QStringList bootstrapOrigins();

// The built-in signed transport document: base64 of {"public_key", "document"}; empty when
// the build carries none.
QByteArray builtInTransportDocument();

// The operator's download host (lower case): the one host of update links on the desktop.
QString downloadHost();
// The web hosts of the mobile platforms' stores, which their update links may also name.
QString androidStoreHost();
QString appleStoreHost();

} // namespace DeploymentValues
