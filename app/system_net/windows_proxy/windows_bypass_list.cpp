#include "app/system_net/windows_proxy/windows_bypass_list.h"

#include <QSet>
#include <QUrl>

namespace {

// Connectivity-check and captive-portal probes of operating systems and browsers, two
// Windows activity services and one Windows settings service: traffic that must never wait
// on the tunnel.
const char* const kProbeAndServiceHosts[] = {
    "www.msftconnecttest.com",
    "ipv6.msftconnecttest.com",
    "www.msftncsi.com",
    "dns.msftncsi.com",
    "connectivitycheck.gstatic.com",
    "connectivitycheck.android.com",
    "clients3.google.com",
    "captive.apple.com",
    "detectportal.firefox.com",
    "nmcheck.gnome.org",
    "connectivity-check.ubuntu.com",
    "network-test.debian.org",
    "cp.cloudflare.com",
    "activity.windows.com",
    "edge.activity.windows.com",
    "settings-win.data.microsoft.com",
};

bool containsIgnoringCase(const QStringList& list, const QString& value)
{
    return list.contains(value, Qt::CaseInsensitive);
}

} // namespace

WindowsBypassList::WindowsBypassList(const QStringList& backendOrigins)
{
    m_builtIn << QStringLiteral("<local>") << QStringLiteral("localhost") << QStringLiteral("127.*");
    for (const char* host : kProbeAndServiceHosts)
        m_builtIn << QString::fromLatin1(host);
    m_builtIn << QStringLiteral("10.*") << QStringLiteral("192.168.*");
    for (int second = 16; second <= 31; ++second)
        m_builtIn << QStringLiteral("172.%1.*").arg(second);
    m_builtIn << QStringLiteral("169.254.*") << QStringLiteral("100.64.*");
    for (const QString& origin : backendOrigins) {
        const QString host = QUrl(origin).host().trimmed();
        if (!host.isEmpty() && !containsIgnoringCase(m_builtIn, host))
            m_builtIn << host;
    }
    for (const QString& entry : std::as_const(m_builtIn)) {
        const QString normalized = normalizeEntry(entry);
        if (!normalized.isEmpty())
            m_builtInNormalizedLower << normalized.toLower();
    }
}

QString WindowsBypassList::normalizeEntry(const QString& entry)
{
    const QString trimmed = entry.trimmed();
    if (trimmed.isEmpty())
        return {};
    if (trimmed.startsWith(QLatin1Char('<')) && trimmed.endsWith(QLatin1Char('>')))
        return trimmed;
    const qsizetype colons = trimmed.count(QLatin1Char(':'));
    if (colons >= 2)
        return {};
    if (colons == 1)
        return trimmed.left(trimmed.indexOf(QLatin1Char(':'))).trimmed();
    return trimmed;
}

QString WindowsBypassList::merge(const QString& existing) const
{
    QStringList taken;
    for (const QString& piece : existing.split(QLatin1Char(';'))) {
        const QString normalized = normalizeEntry(piece);
        if (!normalized.isEmpty() && !containsIgnoringCase(taken, normalized))
            taken << normalized;
    }
    for (const QString& entry : m_builtIn) {
        if (!containsIgnoringCase(taken, entry))
            taken << entry;
    }
    return taken.join(QLatin1Char(';'));
}

QString WindowsBypassList::removeOwned(const QString& existing) const
{
    QStringList kept;
    for (const QString& piece : existing.split(QLatin1Char(';'))) {
        const QString normalized = normalizeEntry(piece);
        if (normalized.isEmpty() || m_builtInNormalizedLower.contains(normalized.toLower()) || containsIgnoringCase(kept, normalized))
            continue;
        kept << normalized;
    }
    return kept.join(QLatin1Char(';'));
}
