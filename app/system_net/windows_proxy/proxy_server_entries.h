#pragma once

// Reading a WinInet proxy server text ("host:port", "http=host:port;https=host:port", ...)
// and the test whether it names only the client's own loopback listeners.

#include "app/system_net/windows_proxy/owned_ports.h"

#include <QList>
#include <QString>

struct ProxyServerEntry {
    QString host; // lower-cased
    int port = 0;
};

// Each ";" piece, trimmed, without a "scheme=" prefix, read as a URI; pieces without a host
// or a port are skipped.
QList<ProxyServerEntry> parseProxyServerEntries(const QString& server);

bool isLoopbackProxyHost(const QString& host);

// True when the text names at least one entry and every entry is a loopback host with the
// HTTP or the SOCKS port: a list that mixes the client's entry with any other is not its own.
bool proxyServerPointsToOwnedPorts(const QString& server, OwnedPorts ports);
