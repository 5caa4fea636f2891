#pragma once

// The small probes that the diagnosis, the Wi-Fi check and the DNS cards share, and the
// Wi-Fi check's score. Network failures inside them are data (an empty list, none, false),
// never errors.
//
// Threads: main thread.

#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class ConnectivitySource;
class HostLookup;
class NetworkInterfaces;

enum class ConnectionKind { bluetooth, wifi, ethernet, mobile, none, vpn, other };

// The kinds of the active connections; none when the platform cannot tell (no connectivity
// service on this machine). Unknown kind names count as other.
std::optional<QList<ConnectionKind>> readConnectionTypes(ConnectivitySource& source);
// What the network type line names: the distinct kinds in the order first met, or {none}
// when the list is empty or holds none.
QList<ConnectionKind> describedConnectionKinds(const QList<ConnectionKind>& kinds);

// Sorted distinct IPv4 addresses of the machine's interfaces.
QStringList listLocalIpv4(NetworkInterfaces& interfaces);

// "10." and "192.168." addresses, and "172.x." with x in 16..31 (an unreadable x counts as 0).
bool isPrivateIpv4(const QString& address);
bool looksLikePermissionError(const QString& text);

// The caller's public address from a plain-text echo service: 4 s to connect, 5 s for the
// response head, at most 5 s between parts of the body and 15 s in all, 1 KiB of body at
// most; status 200 with a non-blank body gives the trimmed body, anything else none.
QCoro::Task<std::optional<QString>> fetchPublicIp(QString serviceUrl, Clock& clock);

struct HostLookupOutcome {
    QStringList addresses; // empty on failure
    std::optional<QString> error; // the failure's text; a time-out says so
    qint64 elapsedMs = 0;
};

// Resolves name through the system resolver within limit.
QCoro::Task<HostLookupOutcome> lookupWithin(HostLookup& lookup, QString name, Duration limit, Clock& clock);

enum class WifiRisk { high, medium, low };

// 100 with a known public address (else 80); 20 less without DNS; 20 less without a local
// address, else 30 less when any local address is not private.
int wifiSecurityScore(bool publicIpKnown, bool dnsOk, const QStringList& localAddresses);
// Below 65 high, below 85 medium, else low.
WifiRisk wifiRiskOf(int score);
