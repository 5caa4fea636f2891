#pragma once

// What the LAN exposure dialog shows and copies: the masked password, the ready-to-paste
// proxy addresses and the machine's LAN address.
//
// Threads: main thread (the interface listing is quick and local).

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// "•" as many times as the password has characters, at least 8 and at most 26.
QString maskedLanPassword(const QString& password);

// scheme "://" user ":" password "@" host ":" port. User and password are percent-encoded,
// so that a ":" or "@" in them cannot move the host part. With masked, the password part is
// the bullets of maskedLanPassword instead.
QString lanShareUrl(const QString& scheme, const QString& user, const QString& password, const QString& host, int port, bool masked);

// The placeholder host while no LAN address is known.
QString lanHostOrPlaceholder(const std::optional<QString>& address);

struct NetworkInterfaceAddresses {
    QString name;
    QStringList ipv4;
};

// Whether an interface name (any case) names a virtual adapter: docker0, veth*, virbr0,
// vmnet8, wg0, tun0, vEthernet (WSL) and their kin, as whole words.
bool isVirtualInterfaceName(const QString& name);

// The first usable address of a physical interface, else of a virtual one, else none.
// Loopback, link-local, 0.x and the broadcast address are never offered.
std::optional<QString> pickLanAddress(const QList<NetworkInterfaceAddresses>& interfaces);

// The machine's interfaces with their IPv4 addresses, in the system's order.
QList<NetworkInterfaceAddresses> systemNetworkInterfaces();
