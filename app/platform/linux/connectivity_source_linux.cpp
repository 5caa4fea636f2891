/*
 * Reports the kind of the current network connection as a list with one word, taken from Qt's
 * QNetworkInformation. The backend is loaded on the first query and reused by later ones; when
 * none can be loaded, the query throws connectivity_unavailable.
 */
#include "app/platform/connectivity_source.h"

#include "app/runtime/app_error.h"

#include <QNetworkInformation>

namespace {

// QNetworkInformation knows one transport medium and whether anything is reachable; it has
// no word for a VPN.
class NetworkInformationConnectivity final : public ConnectivitySource {
public:
    QStringList activeConnectionKinds() override
    {
        // instance() is null until a backend has been loaded, so the load is tried only then, and
        // again on the next call if it failed. Only reachability is required of the backend; one
        // that cannot tell the medium reports Unknown, which ends as "other".
        if (!QNetworkInformation::instance() && !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
            throw AppError(QStringLiteral("connectivity_unavailable"), QStringLiteral("no network information backend"));
        const QNetworkInformation* info = QNetworkInformation::instance();
        if (!info)
            throw AppError(QStringLiteral("connectivity_unavailable"), QStringLiteral("no network information backend"));
        // Only a definite Disconnected gives "none". Unknown, local or site reachability goes on
        // to the medium.
        if (info->reachability() == QNetworkInformation::Reachability::Disconnected)
            return { QStringLiteral("none") };
        switch (info->transportMedium()) {
        case QNetworkInformation::TransportMedium::Ethernet:
            return { QStringLiteral("ethernet") };
        case QNetworkInformation::TransportMedium::WiFi:
            return { QStringLiteral("wifi") };
        case QNetworkInformation::TransportMedium::Cellular:
            return { QStringLiteral("mobile") };
        case QNetworkInformation::TransportMedium::Bluetooth:
            return { QStringLiteral("bluetooth") };
        case QNetworkInformation::TransportMedium::Unknown:
            break;
        }
        return { QStringLiteral("other") };
    }
};

} // namespace

ConnectivitySource& ConnectivitySource::system()
{
    static NetworkInformationConnectivity source;
    return source;
}
