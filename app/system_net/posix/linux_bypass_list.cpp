/*
 * Collects the hosts that bypass the proxy: the constructor extends a fixed set of local ranges
 * with backend hosts, and merge() appends that set to the user's entries.
 */
#include "app/system_net/posix/linux_bypass_list.h"

#include <QUrl>

LinuxBypassList::LinuxBypassList(const QStringList& backendOrigins)
    : m_builtIn { QStringLiteral("localhost"), QStringLiteral("127.0.0.0/8"), QStringLiteral("::1"), QStringLiteral("10.0.0.0/8"),
        QStringLiteral("172.16.0.0/12"), QStringLiteral("192.168.0.0/16"), QStringLiteral("169.254.0.0/16"),
        QStringLiteral("100.64.0.0/10") }
{
    for (const QString& origin : backendOrigins) {
        // An origin needs its scheme: QUrl finds no host in a bare "api.example", and an empty
        // host is skipped.
        const QString host = QUrl(origin).host().trimmed();
        if (!host.isEmpty() && !m_builtIn.contains(host, Qt::CaseInsensitive))
            m_builtIn << host;
    }
}

QStringList LinuxBypassList::merge(const QStringList& existing) const
{
    QStringList merged;
    // User entries keep their spelling, so "LocalHost" suppresses the built-in "localhost".
    for (const QString& entry : existing) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty() && !merged.contains(trimmed, Qt::CaseInsensitive))
            merged << trimmed;
    }
    for (const QString& entry : m_builtIn) {
        if (!merged.contains(entry, Qt::CaseInsensitive))
            merged << entry;
    }
    return merged;
}
