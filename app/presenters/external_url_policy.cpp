#include "app/presenters/external_url_policy.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace ExternalUrlPolicy {

namespace {

bool isLocalAddress(QHostAddress address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(v4); // ::ffff:a.b.c.d is a.b.c.d
    if (address.isLoopback() || address.isLinkLocal() || address.isUniqueLocalUnicast() || address.isSiteLocal() || address.isMulticast()
        || address.isNull() || address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6))
        return true;
    if (address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    static const std::pair<const char*, int> ranges[] = {
        { "0.0.0.0", 8 },
        { "10.0.0.0", 8 },
        { "100.64.0.0", 10 },
        { "172.16.0.0", 12 },
        { "192.168.0.0", 16 },
        { "198.18.0.0", 15 },
        { "255.255.255.255", 32 },
    };
    for (const auto& [net, bits] : ranges) {
        if (address.isInSubnet(QHostAddress(QLatin1String(net)), bits))
            return true;
    }
    return false;
}

} // namespace

bool isLocalHost(const QString& rawHost)
{
    QString host = rawHost.trimmed().toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.isEmpty())
        return true;
    if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")))
        return true;
    QHostAddress address;
    if (address.setAddress(host))
        return isLocalAddress(address);
    // Numeric forms a browser reads as an address ("127.1", "2130706433", "0x7f.1") are
    // refused rather than guessed at.
    static const QRegularExpression numeric(QStringLiteral("^(0x[0-9a-f]*|[0-9]+)(\\.(0x[0-9a-f]*|[0-9]+))*$"));
    return numeric.match(host).hasMatch();
}

Verdict check(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return Verdict::notParsed;
    if (url.scheme().toLower() != QLatin1String("https"))
        return Verdict::notHttps;
    if (isLocalHost(url.host()))
        return Verdict::localHost;
    return Verdict::allowed;
}

} // namespace ExternalUrlPolicy
