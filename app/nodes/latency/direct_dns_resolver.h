#pragma once

// The latency test's last resort for a probe host: plain A queries over UDP to public
// resolvers, a first pair and then a second. Resolver addresses and the port are parameters
// so tests point them at loopback responders.
//
// Threads: main thread; each query has its own socket and ends within its time-out.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <QString>
#include <QStringList>

#include <optional>

// A pair operated in mainland China, then a global pair; queried on port 53.
struct DirectDnsServers {
    QStringList firstPair { QStringLiteral("223.5.5.5"), QStringLiteral("119.29.29.29") };
    QStringList secondPair { QStringLiteral("8.8.8.8"), QStringLiteral("1.1.1.1") };
    quint16 port = 53;
};

class DirectDnsResolver {
public:
    using Servers = DirectDnsServers;

    explicit DirectDnsResolver(Servers servers = Servers(), Clock& clock = Clock::instance());

    // The first pair, then the second; none for an empty host.
    Future<std::optional<QString>> directResolve(const QString& host) const;
    // Every server of the list at once; the first address wins.
    Future<std::optional<QString>> queryDnsPair(const QString& host, const QStringList& servers) const;
    // One A query to server (an IP text); none after 1.8 s or on any error.
    Future<std::optional<QString>> queryDnsServer(const QString& host, const QString& server) const;

    const Servers& servers() const { return m_servers; }

private:
    Servers m_servers;
    Clock& m_clock;
};
