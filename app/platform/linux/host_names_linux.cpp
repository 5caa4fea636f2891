#include "app/platform/host_names.h"

#include <QSysInfo>

#include <netdb.h>
#include <sys/socket.h>

QString fullyQualifiedHostName()
{
    const QString host = QSysInfo::machineHostName();
    if (host.isEmpty())
        return QString();
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.toLocal8Bit().constData(), nullptr, &hints, &found) != 0 || !found)
        return host;
    QString canonical = found->ai_canonname ? QString::fromLocal8Bit(found->ai_canonname) : QString();
    freeaddrinfo(found);
    return canonical.isEmpty() ? host : canonical;
}
