#include "app/transport/name_resolver_service.h"

#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/transport/dns_message.h"
#include "app/transport/doh_resolver.h"
#include "app/transport/transport_log.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUdpSocket>

#include <optional>
#include <set>

namespace {

const QString kNameResolverServiceDefaultTenant = QStringLiteral("AIRPORT_3B71E9D04A62");

std::optional<NameResolverService::Dependencies>& pendingConfiguration()
{
    static std::optional<NameResolverService::Dependencies> deps;
    return deps;
}

bool nameResolverServiceIsIpLiteral(const QString& host)
{
    static const QRegularExpression dotted(QStringLiteral("^(\\d{1,3}\\.){3}\\d{1,3}$"));
    return dotted.match(host).hasMatch() || NameResolverService::parseAddress(host).has_value();
}

QStringList unionOf(const QList<QStringList>& answers)
{
    QStringList all;
    for (const QStringList& answer : answers)
        for (const QString& address : answer)
            if (!all.contains(address))
                all.append(address);
    return all;
}

} // namespace

NameResolverService& NameResolverService::instance()
{
    static NameResolverService service([] {
        if (auto& configured = pendingConfiguration())
            return std::move(*configured);
        Dependencies deps;
        deps.dnsServers = [] { return QStringList(); };
        deps.tenantId = [] { return kNameResolverServiceDefaultTenant; };
        return deps;
    }());
    return service;
}

void NameResolverService::configureInstance(Dependencies dependencies)
{
    pendingConfiguration() = std::move(dependencies);
}

NameResolverService::NameResolverService(Dependencies dependencies)
    : m_deps(std::move(dependencies))
{
    if (!m_deps.dnsServers)
        m_deps.dnsServers = [] { return QStringList(); };
    if (!m_deps.tenantId)
        m_deps.tenantId = [] { return kNameResolverServiceDefaultTenant; };
    if (!m_deps.systemLookup)
        m_deps.systemLookup = &NameResolverService::systemLookup;
}

NameResolverService::~NameResolverService() = default;

QCoro::Task<QStringList> NameResolverService::resolve(QString host, bool useCache)
{
    if (nameResolverServiceIsIpLiteral(host))
        co_return QStringList { host };
    QString name = host.toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);

    QStringList servers;
    for (const QString& entry : m_deps.dnsServers()) {
        const QString server = entry.trimmed();
        if (!server.isEmpty() && !servers.contains(server))
            servers.append(server);
    }
    servers.sort();
    const QString key = m_deps.tenantId() + QLatin1Char('|') + servers.join(QLatin1Char(',')) + QLatin1Char('|') + name;

    if (useCache) {
        auto it = m_cache.find(key);
        if (it != m_cache.end()) {
            if (it->second.expiresAtMs > Clock::instance().wallNowMs())
                co_return QStringList(it->second.addresses);
            m_cache.erase(it);
        }
    }
    if (auto it = m_inFlight.find(key); it != m_inFlight.end()) {
        const Future<QStringList> pending = it->second;
        co_return co_await pending;
    }
    const Future<QStringList> pending = toFuture(lookup(name, servers, key, m_generation));
    if (!pending.isReady())
        m_inFlight[key] = pending;
    const QStringList result = co_await pending;
    if (auto it = m_inFlight.find(key); it != m_inFlight.end() && it->second.sameAs(pending))
        m_inFlight.erase(it);
    co_return result;
}

void NameResolverService::invalidateHost(const QString& host)
{
    const QString name = DohResolver::normalizeHost(host);
    const QString suffix = QLatin1Char('|') + name;
    m_generation += 1;
    std::erase_if(m_cache, [&](const auto& entry) { return entry.first.endsWith(suffix); });
    std::erase_if(m_inFlight, [&](const auto& entry) { return entry.first.endsWith(suffix); });
}

QCoro::Task<QStringList> NameResolverService::lookup(QString name, QStringList servers, QString key, quint64 generation)
{
    QStringList result;
    try {
        result = co_await withTimeout(uncachedLookup(name, servers), lookupTimeout);
    } catch (...) {
        result.clear();
    }
    if (m_generation == generation)
        store(key, result);
    co_return result;
}

QCoro::Task<QStringList> NameResolverService::uncachedLookup(QString name, QStringList servers)
{
    if (!servers.isEmpty()) {
        QList<Future<QStringList>> pending;
        for (const QString& server : servers)
            pending.append(toFuture(queryBoth(server, name)));
        QList<QStringList> answers;
        for (const auto& future : pending) {
            try {
                answers.append(co_await future);
            } catch (...) {
                answers.append(QStringList());
            }
        }
        const QStringList combined = majority(answers, name);
        if (!combined.isEmpty())
            co_return combined;
    }

    QList<QHostAddress> found;
    try {
        found = co_await withTimeout(m_deps.systemLookup(name), systemTimeout);
    } catch (...) {
        co_return QStringList();
    }
    QStringList v4;
    QStringList others;
    for (const QHostAddress& address : found) {
        if (address.isNull())
            continue;
        const QString text = address.toString();
        QStringList& into = address.protocol() == QAbstractSocket::IPv4Protocol ? v4 : others;
        if (!v4.contains(text) && !others.contains(text))
            into.append(text);
    }
    co_return v4 + others;
}

QCoro::Task<QStringList> NameResolverService::queryBoth(QString server, QString name)
{
    const Future<QStringList> a = toFuture(queryServer(server, name, DnsMessage::typeA));
    const Future<QStringList> aaaa = toFuture(queryServer(server, name, DnsMessage::typeAAAA));
    QStringList result;
    try {
        result = co_await a;
    } catch (...) {
    }
    try {
        for (const QString& address : co_await aaaa)
            if (!result.contains(address))
                result.append(address);
    } catch (...) {
    }
    co_return result;
}

QCoro::Task<QStringList> NameResolverService::queryServer(QString server, QString name, quint16 type)
{
    const std::optional<QHostAddress> parsedServer = parseAddress(server);
    if (!parsedServer)
        co_return QStringList();
    const QHostAddress serverAddress = *parsedServer;
    const quint16 id = static_cast<quint16>(QRandomGenerator::system()->bounded(65536));
    // Names that do not fit in a DNS question are refused before anything is sent.
    const std::optional<QByteArray> query = DnsMessage::buildQuery(name, type, id);
    if (!query)
        co_return QStringList();

    // Deleted later: the answer resumes this coroutine from inside the socket's own signal.
    std::unique_ptr<QUdpSocket, void (*)(QUdpSocket*)> socket(new QUdpSocket(), [](QUdpSocket* s) { s->deleteLater(); });
    const bool v6 = serverAddress.protocol() == QAbstractSocket::IPv6Protocol;
    if (!socket->bind(v6 ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4), 0))
        co_return QStringList();

    const quint16 port = m_deps.dnsPort;
    Completer<QStringList> answer;
    QUdpSocket* raw = socket.get();
    QObject::connect(raw, &QUdpSocket::readyRead, raw, [raw, serverAddress, port, id, answer]() mutable {
        while (raw->hasPendingDatagrams()) {
            const QNetworkDatagram datagram = raw->receiveDatagram();
            if (datagram.senderPort() != port)
                continue;
            QHostAddress sender = datagram.senderAddress();
            if (sender.protocol() != serverAddress.protocol() || sender != serverAddress)
                continue;
            const QStringList addresses = DnsMessage::parseAnswer(datagram.data(), id);
            if (!addresses.isEmpty()) {
                answer.complete(addresses);
                return;
            }
        }
    });
    if (raw->writeDatagram(*query, serverAddress, port) < 0)
        co_return QStringList();

    QStringList result;
    try {
        result = co_await withTimeout(answer.future(), queryTimeout);
    } catch (...) {
        result.clear();
    }
    // Settles the wait that timed out, so nothing stays attached to it.
    answer.complete(QStringList());
    QObject::disconnect(raw, nullptr, nullptr, nullptr);
    socket->close();
    co_return result;
}

QStringList NameResolverService::majority(const QList<QStringList>& all, const QString& name)
{
    QList<QStringList> answers;
    for (const QStringList& answer : all)
        if (!answer.isEmpty())
            answers.append(answer);
    const qsizetype n = answers.size();
    if (n == 0)
        return {};
    if (n == 1)
        return answers.first();
    if (n == 2) {
        QStringList both;
        for (const QString& address : answers.at(0))
            if (answers.at(1).contains(address))
                both.append(address);
        if (!both.isEmpty())
            return both;
        TransportLog::write(QStringLiteral("[NameResolver] 2-way DNS disagreement for %1; returning union").arg(name));
        return unionOf(answers);
    }
    QStringList seen;
    std::map<QString, int> votes;
    for (const QStringList& answer : answers) {
        for (const QString& address : answer) {
            if (!seen.contains(address))
                seen.append(address);
        }
        for (const QString& address : QSet<QString>(answer.begin(), answer.end()))
            votes[address] += 1;
    }
    const int needed = static_cast<int>(n / 2) + 1;
    QStringList agreed;
    for (const QString& address : answers.first())
        if (votes[address] >= needed && !agreed.contains(address))
            agreed.append(address);
    for (const QString& address : seen)
        if (votes[address] >= needed && !agreed.contains(address))
            agreed.append(address);
    if (!agreed.isEmpty())
        return agreed;
    TransportLog::write(QStringLiteral("[NameResolver] No DNS majority for %1 across %2 servers; returning union").arg(name).arg(n));
    return unionOf(answers);
}

std::optional<QHostAddress> NameResolverService::parseAddress(const QString& text)
{
    if (text.contains(QLatin1Char(':'))) {
        const QHostAddress address(text);
        if (address.protocol() == QAbstractSocket::IPv6Protocol)
            return address;
        return std::nullopt;
    }
    static const QRegularExpression dotted(
        QStringLiteral("^(?:(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)\\.){3}(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)$"));
    if (!dotted.match(text).hasMatch())
        return std::nullopt;
    return QHostAddress(text);
}

QCoro::Task<QList<QHostAddress>> NameResolverService::systemLookup(QString name)
{
    Completer<QList<QHostAddress>> done;
    QHostInfo::lookupHost(name, [done](const QHostInfo& info) mutable {
        if (info.error() != QHostInfo::NoError)
            done.complete(QList<QHostAddress>());
        else
            done.complete(info.addresses());
    });
    co_return co_await done.future();
}

void NameResolverService::store(const QString& key, const QStringList& addresses)
{
    const qint64 now = Clock::instance().wallNowMs();
    std::erase_if(m_cache, [now](const auto& entry) { return entry.second.expiresAtMs <= now; });
    if (static_cast<int>(m_cache.size()) >= cacheCapacity && !m_cache.count(key)) {
        auto oldest = m_cache.begin();
        for (auto it = m_cache.begin(); it != m_cache.end(); ++it)
            if (it->second.stored < oldest->second.stored)
                oldest = it;
        m_cache.erase(oldest);
    }
    const Duration lifetime = addresses.isEmpty() ? emptyCacheLifetime : cacheLifetime;
    m_cache[key] = CacheEntry { addresses, now + lifetime.count(), ++m_storeSequence };
}
