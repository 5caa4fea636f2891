/*
 * Builds a device's display name from the OS product and one machine name. Both compose and
 * fallback pass host names through usableHost, so a blank or "localhost" is never used as the
 * machine part.
 */
#include "app/identity/device_name.h"

#include <QStringList>

namespace DeviceName {

QString usableHost(const QString& host)
{
    const QString name = host.trimmed();
    if (name.isEmpty() || name == QLatin1String("localhost"))
        return QString();
    return name;
}

QString compose(const QString& productName, const QString& computerName, const QString& host)
{
    QStringList parts;
    if (!productName.isEmpty())
        parts << productName;
    const QString computer = usableHost(computerName);
    const QString plainHost = usableHost(host);
    if (!computer.isEmpty())
        parts << computer;
    else if (!plainHost.isEmpty())
        parts << plainHost;
    if (!parts.isEmpty())
        return parts.join(QLatin1Char(' '));
    // Reached only when host is unusable too, so the result here is the bare "Linux PC".
    return fallback(host);
}

QString fallback(const QString& host)
{
    const QString name = usableHost(host);
    return name.isEmpty() ? QString::fromLatin1(kFallback) : QString::fromLatin1(kFallback) + QLatin1Char(' ') + name;
}

} // namespace DeviceName
