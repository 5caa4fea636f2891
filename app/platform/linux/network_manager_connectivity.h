#pragma once

// The connection kinds from NetworkManager over D-Bus: one kind per active connection, in
// NetworkManager's order ("none" when nothing but loopback is active). Unlike the toolkit's
// network information it sees several connections at once and names VPNs.
//
// Threads: main thread. Each read makes a few short blocking calls on the bus (1 s each at
// most).

#include "app/platform/connectivity_source.h"

#include <QDBusConnection>

class NetworkManagerConnectivity final : public ConnectivitySource {
public:
    explicit NetworkManagerConnectivity(QDBusConnection bus = QDBusConnection::systemBus());

    // Throws AppError("connectivity_unavailable") when NetworkManager is not on the bus or
    // does not answer.
    QStringList activeConnectionKinds() override;

    // The kind of one NetworkManager connection type ("802-11-wireless" is "wifi"); empty for
    // loopback, which is no connection to a network.
    static QString kindOfConnectionType(const QString& type);

private:
    QDBusConnection m_bus;
};
