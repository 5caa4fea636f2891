#include "app/platform/linux/network_manager_connectivity.h"

#include "app/runtime/app_error.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace {

const QString kNetworkManagerConnectivityService = QStringLiteral("org.freedesktop.NetworkManager");
constexpr int kCallTimeoutMs = 1000;

[[noreturn]] void unavailable(const QString& why)
{
    throw AppError(QStringLiteral("connectivity_unavailable"), why);
}

QVariant property(const QDBusConnection& bus, const QString& path, const QString& interface, const QString& name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        kNetworkManagerConnectivityService, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << interface << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        unavailable(QStringLiteral("NetworkManager did not answer: ") + reply.errorMessage());
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
}

} // namespace

NetworkManagerConnectivity::NetworkManagerConnectivity(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

QString NetworkManagerConnectivity::kindOfConnectionType(const QString& type)
{
    if (type == QLatin1String("802-11-wireless") || type == QLatin1String("802-11-olpc-mesh"))
        return QStringLiteral("wifi");
    if (type == QLatin1String("802-3-ethernet") || type == QLatin1String("pppoe"))
        return QStringLiteral("ethernet");
    if (type == QLatin1String("gsm") || type == QLatin1String("cdma"))
        return QStringLiteral("mobile");
    if (type == QLatin1String("bluetooth"))
        return QStringLiteral("bluetooth");
    if (type == QLatin1String("vpn") || type == QLatin1String("wireguard"))
        return QStringLiteral("vpn");
    if (type == QLatin1String("loopback"))
        return QString();
    return QStringLiteral("other");
}

QStringList NetworkManagerConnectivity::activeConnectionKinds()
{
    if (!m_bus.isConnected() || !m_bus.interface() || !m_bus.interface()->isServiceRegistered(kNetworkManagerConnectivityService).value())
        unavailable(QStringLiteral("NetworkManager is not running"));
    QList<QDBusObjectPath> active;
    const QVariant list = property(m_bus, QStringLiteral("/org/freedesktop/NetworkManager"),
        QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("ActiveConnections"));
    if (list.canConvert<QDBusArgument>())
        qvariant_cast<QDBusArgument>(list) >> active;
    else
        active = qvariant_cast<QList<QDBusObjectPath>>(list);
    QStringList kinds;
    for (const QDBusObjectPath& path : active) {
        const QString type
            = property(m_bus, path.path(), QStringLiteral("org.freedesktop.NetworkManager.Connection.Active"), QStringLiteral("Type"))
                  .toString();
        const QString kind = kindOfConnectionType(type);
        if (!kind.isEmpty())
            kinds << kind;
    }
    if (kinds.isEmpty())
        kinds << QStringLiteral("none");
    return kinds;
}

ConnectivitySource& ConnectivitySource::networkManager()
{
    static NetworkManagerConnectivity source;
    return source;
}
