/*
 * Turns a proxy server text into host and port pairs, then decides from them whether the whole
 * text belongs to the client's own listeners.
 */
#include "app/system_net/windows_proxy/proxy_server_entries.h"

#include <QUrl>

QList<ProxyServerEntry> parseProxyServerEntries(const QString& server)
{
    QList<ProxyServerEntry> entries;
    const QStringList pieces = server.split(QLatin1Char(';'));
    for (QString piece : pieces) {
        piece = piece.trimmed();
        if (piece.isEmpty())
            continue;
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        if (equals >= 0)
            piece = piece.mid(equals + 1).trimmed();
        // QUrl needs a scheme to find the authority: a bare "localhost:21081" would be read with
        // "localhost" as the scheme and no host.
        if (!piece.contains(QStringLiteral("://")))
            piece.prepend(QStringLiteral("proxy://"));
        const QUrl url(piece, QUrl::StrictMode);
        // QUrl reports a missing port as -1, so a host without a port is dropped here.
        if (!url.isValid() || url.host().isEmpty() || url.port() < 0)
            continue;
        entries.append(ProxyServerEntry { url.host().toLower(), url.port() });
    }
    return entries;
}

bool isLoopbackProxyHost(const QString& host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1")
        || host == QLatin1String("[::1]");
}

bool proxyServerPointsToOwnedPorts(const QString& server, OwnedPorts ports)
{
    const QList<ProxyServerEntry> entries = parseProxyServerEntries(server);
    // Without this check an empty list would pass the loop below and count as owned.
    if (entries.isEmpty())
        return false;
    for (const ProxyServerEntry& entry : entries) {
        if (!isLoopbackProxyHost(entry.host) || (entry.port != ports.http && entry.port != ports.socks))
            return false;
    }
    return true;
}
