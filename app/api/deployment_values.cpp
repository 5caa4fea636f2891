/*
 * Supplies the deployment's fixed values, with some of them replaceable by the developer
 * configuration. The origins, the transport document and the download host ask that configuration
 * first and fall back to the constants; the airport id, the transport mode and the store hosts
 * come from the constants alone. The functions share one configuration object, so all of them see
 * the same overrides.
 */
#include "app/api/deployment_values.h"

#include "app/runtime/json.h"
#include "app/transport/developer_configuration.h"

namespace {

// The operator's values. A deployment changes them here.
const char kDefaultAirportId[] = "AIRPORT_3B71E9D04A62";
const char kTransportMode[] = "v3-required";
const char kLegacyBackendOrigin[] = "https://api.velmora.app";
const char kFurtherBackendOrigins[] = "https://api-eu.velmora.app, https://api-us.velmora.app, https://api-ap.velmora.app";
// The deployment supplies its signed document with the build; this build ships none, so the
// core's API transport stays off and requests go over HTTPS.
const char kBuiltInTransportDocument[] = "";
const char kDownloadHost[] = "downloads.velmora.app";
const char kAndroidStoreHost[] = "play.google.com";
const char kAppleStoreHost[] = "apps.apple.com";

// Loaded on first use and kept for the rest of the process; settings changed later are not picked
// up.
const DeveloperConfiguration& developer()
{
    static const DeveloperConfiguration config = DeveloperConfiguration::fromEnvironment();
    return config;
}

} // namespace

QString DeploymentValues::defaultAirportId()
{
    return QString::fromLatin1(kDefaultAirportId);
}

QString DeploymentValues::clientTransportMode()
{
    return QString::fromLatin1(kTransportMode);
}

QString DeploymentValues::legacyBackendOrigin()
{
    // Follows the same override as defaultBackendOrigins, so both name the same first origin.
    if (!developer().bootstrapOrigins().isEmpty())
        return developer().bootstrapOrigins().first();
    return QString::fromLatin1(kLegacyBackendOrigin);
}

QStringList DeploymentValues::defaultBackendOrigins()
{
    // Developer origins replace the built-in ones completely; the two are not mixed.
    if (!developer().bootstrapOrigins().isEmpty())
        return developer().bootstrapOrigins();
    QStringList origins { QString::fromLatin1(kLegacyBackendOrigin) };
    // The constant has a space after each comma, so the parts are trimmed. With the legacy origin
    // in front, the built-in list has four entries.
    for (const QString& part : QString::fromLatin1(kFurtherBackendOrigins).split(QLatin1Char(','))) {
        const QString origin = part.trimmed();
        if (!origin.isEmpty())
            origins.append(origin);
    }
    return origins;
}

// The legacy origin also opens the default list, so it appears twice in a row: the built-in values
// give five entries. Duplicates are not removed here.
QStringList DeploymentValues::bootstrapOrigins()
{
    return QStringList { legacyBackendOrigin() } + defaultBackendOrigins();
}

// A complete developer document takes precedence over a developer key, and the built-in constant
// comes last.
QByteArray DeploymentValues::builtInTransportDocument()
{
    const QByteArray document = developer().transportDocument();
    if (!document.isEmpty())
        return document;
    // Trimmed so that surrounding whitespace does not end up inside the encoded document; a blank
    // key counts as none.
    const QByteArray key = developer().transportKey().trimmed();
    if (!key.isEmpty()) {
        // Only the double's key: documents it signs can be verified, none is built in.
        return compactJson(Json { { "public_key", key.toStdString() } }).toBase64();
    }
    return QByteArray(kBuiltInTransportDocument);
}

QString DeploymentValues::downloadHost()
{
    if (!developer().downloadHost().isEmpty())
        return developer().downloadHost();
    return QString::fromLatin1(kDownloadHost);
}

// Neither store host can be overridden by the developer configuration, unlike the download host.
QString DeploymentValues::androidStoreHost()
{
    return QString::fromLatin1(kAndroidStoreHost);
}

QString DeploymentValues::appleStoreHost()
{
    return QString::fromLatin1(kAppleStoreHost);
}
