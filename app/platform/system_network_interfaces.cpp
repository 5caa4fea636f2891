#include "app/platform/network_interfaces.h"

#include <QNetworkInterface>

namespace {

class SystemNetworkInterfaces final : public NetworkInterfaces {
public:
    QStringList ipv4Addresses() override
    {
        QStringList addresses;
        for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
            for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
                const QHostAddress address = entry.ip();
                if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback() || address.isLinkLocal())
                    continue;
                addresses << address.toString();
            }
        }
        return addresses;
    }
};

} // namespace

NetworkInterfaces& NetworkInterfaces::system()
{
    static SystemNetworkInterfaces interfaces;
    return interfaces;
}
