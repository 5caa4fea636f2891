#include "app/storage/host_binding_inputs.h"

#include <QRegularExpression>

QStringList HostBindingInputs::components(Flags flags) const
{
    QStringList out;
    if (!flags.dropUdid && udid)
        out << *udid;
    if (!flags.dropHostName && hostName)
        out << *hostName;
    out << platform;
    if (flags.includeOsVersion && osVersion)
        out << *osVersion;
    if (!flags.dropHome && home)
        out << *home;
    return out;
}

QString joinLabel(const QStringList& components)
{
    return components.join(QLatin1Char(':'));
}

QString classifyHostName(const std::optional<QString>& hostName)
{
    if (!hostName)
        return QStringLiteral("none");
    if (hostName->isEmpty())
        return QStringLiteral("empty");
    const QString name = hostName->toLower();
    if (name == QLatin1String("localhost") || name == QLatin1String("localhost.localdomain"))
        return QStringLiteral("localhost");
    if (name == QLatin1String("bogon"))
        return QStringLiteral("bogon");
    if (name.endsWith(QLatin1String(".local")))
        return QStringLiteral("mdns_local");
    static const QRegularExpression ipLike(QStringLiteral(R"(\d{1,3}([-.]\d{1,3}){3})"));
    if (ipLike.match(name).hasMatch())
        return QStringLiteral("ip_like");
    if (name.contains(QLatin1Char('.')))
        return QStringLiteral("dns_fqdn");
    return QStringLiteral("bare");
}
