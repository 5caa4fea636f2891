/*
 * Resolves a host name by sending DNS queries over UDP straight to configured servers.
 * queryDnsServer asks one server, queryDnsPair asks a group at the same time and takes the first
 * address, and directResolve tries the first group and moves on to the second only if that yields
 * nothing. A server that fails or stays silent counts as "no address" and not as an error.
 */
#include "app/nodes/latency/direct_dns_resolver.h"

#include "app/nodes/latency/dns_probe_message.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QUdpSocket>

#include <memory>

namespace {

// The limit for one server. directResolve runs its two groups in sequence, so a lookup where every
// server stays silent lasts about twice this long.
constexpr Duration kServerWait { 1800 };

} // namespace

DirectDnsResolver::DirectDnsResolver(Servers servers, Clock& clock)
    : m_servers(std::move(servers))
    , m_clock(clock)
{
}

Future<std::optional<QString>> DirectDnsResolver::queryDnsServer(const QString& host, const QString& server) const
{
    const QHostAddress serverAddress(server);
    if (serverAddress.isNull() || host.isEmpty())
        return Future<std::optional<QString>>::ready(std::nullopt);
    // The answer must carry the same id, which is how parseDnsAnswer tells it from a reply to
    // another query.
    const quint16 id = static_cast<quint16>(QRandomGenerator::global()->bounded(65535));
    const QByteArray query = buildDnsQuery(id, host);
    if (query.isEmpty())
        return Future<std::optional<QString>>::ready(std::nullopt);

    auto* socket = new QUdpSocket;
    // Port 0 lets the system pick a free port. A failed or short send is treated like a missing
    // answer, and the socket can be deleted at once because no signal is connected yet.
    if (!socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0)
        || socket->writeDatagram(query, serverAddress, m_servers.port) != query.size()) {
        delete socket;
        return Future<std::optional<QString>>::ready(std::nullopt);
    }

    Completer<std::optional<QString>> done;
    // Shared because finish is created before the timer starts: the handle is filled in last, and
    // finish reads it through the pointer.
    auto timer = std::make_shared<TimerHandle>();
    // Ends the query once: stops listening, closes the socket off the signal's stack.
    auto finish = [socket, timer, done](std::optional<QString> address) mutable {
        // The answer and the timeout both end here, and whichever comes second must not touch the
        // socket again.
        if (done.isCompleted())
            return;
        timer->cancel();
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->close();
        socket->deleteLater();
        done.complete(std::move(address));
    };
    const quint16 port = m_servers.port;
    QObject::connect(socket, &QUdpSocket::readyRead, socket, [raw = socket, serverAddress, port, id, finish]() mutable {
        // Reads everything that is waiting, as Qt does not signal again for datagrams left unread.
        while (raw->hasPendingDatagrams()) {
            const QNetworkDatagram datagram = raw->receiveDatagram();
            // Packets from another address or port are dropped without ending the query, so a
            // stray packet can't use up the wait.
            if (!datagram.isValid() || datagram.senderPort() != port || !datagram.senderAddress().isEqual(serverAddress))
                continue;
            if (auto address = parseDnsAnswer(datagram.data(), id)) {
                finish(std::move(address));
                // finish has closed the socket, so the loop must not go on reading from it.
                return;
            }
        }
    });
    *timer = m_clock.singleShot(kServerWait, [finish]() mutable { finish(std::nullopt); });
    return done.future();
}

Future<std::optional<QString>> DirectDnsResolver::queryDnsPair(const QString& host, const QStringList& servers) const
{
    if (servers.isEmpty())
        return Future<std::optional<QString>>::ready(std::nullopt);
    Completer<std::optional<QString>> done;
    // Set to the full count before the first query, so an early failure can't end the group while
    // servers are still to be asked. With two servers, one miss leaves 1 and the second reaches 0,
    // which completes with none.
    auto pending = std::make_shared<int>(static_cast<int>(servers.size()));
    for (const QString& server : servers) {
        Future<std::optional<QString>> one = queryDnsServer(host, server);
        one.onReady([one, done, pending]() mutable {
            --*pending;
            std::optional<QString> address;
            if (!one.hasError())
                address = one.result();
            if (address)
                done.complete(std::move(address));
            else if (*pending == 0)
                done.complete(std::nullopt);
        });
    }
    return done.future();
}

Future<std::optional<QString>> DirectDnsResolver::directResolve(const QString& host) const
{
    if (host.isEmpty())
        return Future<std::optional<QString>>::ready(std::nullopt);
    Completer<std::optional<QString>> done;
    Future<std::optional<QString>> first = queryDnsPair(host, m_servers.firstPair);
    // The callback runs later and needs the second group, so it holds its own copy instead of
    // relying on this object still existing.
    const DirectDnsResolver self = *this;
    first.onReady([first, done, host, self]() mutable {
        if (!first.hasError() && first.result()) {
            done.complete(first.result());
            return;
        }
        forwardOutcome(self.queryDnsPair(host, self.m_servers.secondPair), done);
    });
    return done.future();
}
