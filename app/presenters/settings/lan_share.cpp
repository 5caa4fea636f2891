#include "app/presenters/settings/lan_share.h"

#include <QNetworkInterface>
#include <QRegularExpression>
#include <QUrl>

QString maskedLanPassword(const QString& password)
{
    return QString(qBound(8, int(password.size()), 26), QChar(0x2022));
}

QString lanShareUrl(const QString& scheme, const QString& user, const QString& password, const QString& host, int port, bool masked)
{
    const QString userPart = QString::fromLatin1(QUrl::toPercentEncoding(user));
    const QString passPart = masked ? maskedLanPassword(password) : QString::fromLatin1(QUrl::toPercentEncoding(password));
    return scheme + QStringLiteral("://") + userPart + QLatin1Char(':') + passPart + QLatin1Char('@') + host + QLatin1Char(':')
        + QString::number(port);
}

QString lanHostOrPlaceholder(const std::optional<QString>& address)
{
    return address.value_or(QStringLiteral("<LAN_IP>"));
}

bool isVirtualInterfaceName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("(?<![a-z])(docker|veth|virtual|vnic|vmware|vbox|vmnet|vboxnet|virbr|wg|"
                                                           "vethernet|hyper-v|wsl|tailscale|tun|utun|tap|zerotier|bridge|awdl|llw)"
                                                           "(?![a-z])"));
    return pattern.match(name.toLower()).hasMatch();
}

std::optional<QString> pickLanAddress(const QList<NetworkInterfaceAddresses>& interfaces)
{
    std::optional<QString> firstPhysical;
    std::optional<QString> firstVirtual;
    for (const NetworkInterfaceAddresses& interface : interfaces) {
        const bool isVirtual = isVirtualInterfaceName(interface.name);
        for (const QString& address : interface.ipv4) {
            if (address.startsWith(QLatin1String("127.")) || address.startsWith(QLatin1String("169.254."))
                || address.startsWith(QLatin1String("0.")) || address == QLatin1String("255.255.255.255"))
                continue;
            std::optional<QString>& slot = isVirtual ? firstVirtual : firstPhysical;
            if (!slot)
                slot = address;
        }
    }
    return firstPhysical ? firstPhysical : firstVirtual;
}

QList<NetworkInterfaceAddresses> systemNetworkInterfaces()
{
    QList<NetworkInterfaceAddresses> list;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& interface : interfaces) {
        NetworkInterfaceAddresses entry { interface.name(), {} };
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry& address : entries) {
            if (address.ip().protocol() == QAbstractSocket::IPv4Protocol)
                entry.ipv4.append(address.ip().toString());
        }
        list.append(entry);
    }
    return list;
}
