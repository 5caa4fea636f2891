/*
 * Resolves a host to at most eight addresses, asking the bootstrap resolver first and DNS over
 * HTTPS only when that gives nothing usable. lookup() answers from an address literal, the cache
 * or a lookup already running, and otherwise starts uncachedLookup(). That one may call
 * dohQuery(), which runs an A and an AAAA request side by side and has parseReply() check each
 * body. m_tokens decides whether a finished lookup may still write to the cache, which is how
 * forgetHost() shuts out late results. Names should be normalized before lookup(), because it
 * compares them as given.
 */
#include "app/transport/doh_resolver.h"

#include "app/runtime/json.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/transport/http_overrides.h"
#include "app/transport/name_resolver_service.h"
#include "app/transport/secure_socket_context_provider.h"
#include "app/transport/tether_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <cmath>

namespace {

// A public DNS-over-HTTPS resolver, reached by its address.
const QString kDefaultEndpoint = QStringLiteral("https://1.1.1.1/dns-query");

// A missing, non-numeric or non-finite TTL counts as 0, and 3600 becomes 300. Clamping comes
// before the cast so that the value fits an int.
int recordTtl(const Json& record)
{
    const auto it = record.find("TTL");
    if (it == record.end() || !it->is_number())
        return 0;
    const double ttl = it->get<double>();
    if (!std::isfinite(ttl))
        return 0;
    return static_cast<int>(std::clamp(ttl, 0.0, 300.0));
}

bool isText(const Json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string();
}

// Call only after isText() has held for the same key; a missing or non-text member would throw
// here.
QString dohResolverTextOf(const Json& record, const char* key)
{
    return QString::fromStdString(record.at(key).get<std::string>());
}

// Only a JSON integer matches: 28 does, while 28.0 and "28" do not.
bool typeIs(const Json& record, int type)
{
    const auto it = record.find("type");
    return it != record.end() && it->is_number_integer() && it->get<long long>() == type;
}

} // namespace

DohResolver& DohResolver::instance()
{
    static DohResolver resolver(Dependencies {});
    return resolver;
}

DohResolver::DohResolver(Dependencies dependencies)
    : m_deps(std::move(dependencies))
{
    // Defaults fill only what the caller left unset, so one dependency can be replaced while the
    // others keep the real services.
    if (!m_deps.bootstrapResolve)
        m_deps.bootstrapResolve = [](QString host) { return NameResolverService::instance().resolve(host, false); };
    if (!m_deps.invalidate)
        m_deps.invalidate = [](const QString& host) { NameResolverService::instance().invalidateHost(host); };
    if (m_deps.endpoint.isEmpty())
        m_deps.endpoint = kDefaultEndpoint;
    if (!m_deps.tls)
        m_deps.tls = [] { return SecureSocketContextProvider::instance().configuration(); };
}

DohResolver::~DohResolver() = default;

QString DohResolver::normalizeHost(const QString& host)
{
    // Makes names comparable: ".Example.COM." becomes "example.com", so a reply that writes the
    // root dot still matches. A name of dots alone becomes empty.
    QString name = host.toLower();
    while (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return name;
}

bool DohResolver::isFakeIpAddress(const QHostAddress& address)
{
    static const QHostAddress fakeBase(QStringLiteral("198.18.0.0"));
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return address.isInSubnet(fakeBase, 15);
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    // The same block can arrive as an IPv4-mapped IPv6 address: ten zero bytes, two 0xff bytes,
    // then the IPv4 bytes. The mask 0xfe drops the lowest bit, so 18 and 19 both pass the
    // comparison with 18.
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0)
            return false;
    return bytes[10] == 0xff && bytes[11] == 0xff && bytes[12] == 198 && (bytes[13] & 0xfe) == 18;
}

QStringList DohResolver::normalizeAddressList(const QStringList& addresses)
{
    QStringList result;
    QList<QByteArray> seen;
    for (const QString& text : addresses) {
        const std::optional<QHostAddress> parsed = NameResolverService::parseAddress(text.trimmed());
        if (!parsed)
            continue;
        const QHostAddress& address = *parsed;
        if (isFakeIpAddress(address))
            continue;
        // Duplicates are found by binary value, so two spellings of one IPv6 address count once.
        // An IPv4 key has at most 12 characters, such as "4294967295/4", and cannot equal a
        // 16-byte IPv6 key.
        QByteArray bytes;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 v4 = address.toIPv4Address();
            bytes = QByteArray::number(v4) + "/4";
        } else {
            const Q_IPV6ADDR v6 = address.toIPv6Address();
            bytes = QByteArray(reinterpret_cast<const char*>(v6.c), 16);
        }
        if (seen.contains(bytes))
            continue;
        seen.append(bytes);
        result.append(address.toString());
        // Counted after filtering, so rejected and repeated entries do not use up places.
        if (result.size() == 8)
            break;
    }
    return result;
}

DohResolver::Answer DohResolver::parseReply(const QByteArray& body, const QString& host, int type)
{
    const std::optional<Json> parsed = parseJson(body);
    if (!parsed || !parsed->is_object())
        return {};
    const Json& doc = *parsed;
    const auto status = doc.find("Status");
    if (status == doc.end() || !status->is_number() || status->get<double>() != 0)
        return {};
    // A truncated reply may lack records, so it is refused whole.
    const auto tc = doc.find("TC");
    if (tc != doc.end() && tc->is_boolean() && tc->get<bool>())
        return {};
    const auto question = doc.find("Question");
    if (question == doc.end() || !question->is_array() || question->size() != 1)
        return {};
    // The reply must repeat the question that was asked, name and type; otherwise its records
    // belong to something else.
    const Json& q = question->at(0);
    if (!q.is_object() || !isText(q, "name") || normalizeHost(dohResolverTextOf(q, "name")) != normalizeHost(host) || !typeIs(q, type))
        return {};
    const auto answer = doc.find("Answer");
    // The cap also bounds the work below, where the alias search may go over the list once per
    // record.
    if (answer == doc.end() || !answer->is_array() || answer->size() > static_cast<size_t>(maxAnswers))
        return {};

    // Names whose address records count: the host itself and every alias target (CNAME, type 5)
    // reached from it. Records may come in any order, hence the repeated passes. For host a with b
    // to c listed before a to b, the first pass accepts b and the second c. A loop of aliases adds
    // no new name and so ends the search.
    QStringList accepted { normalizeHost(host) };
    int lifetime = 300;
    for (size_t pass = 0; pass < answer->size(); ++pass) {
        bool added = false;
        for (const Json& record : *answer) {
            if (!record.is_object() || !typeIs(record, 5) || !isText(record, "name") || !isText(record, "data"))
                continue;
            if (!accepted.contains(normalizeHost(dohResolverTextOf(record, "name"))))
                continue;
            // The answer lives only as long as its shortest link: an alias with TTL 120 and an
            // address with TTL 40 give 40.
            lifetime = std::min(lifetime, recordTtl(record));
            const QString target = normalizeHost(dohResolverTextOf(record, "data"));
            if (!accepted.contains(target)) {
                accepted.append(target);
                added = true;
            }
        }
        if (!added)
            break;
    }

    QStringList addresses;
    for (const Json& record : *answer) {
        if (!record.is_object() || !typeIs(record, type) || !isText(record, "name") || !isText(record, "data"))
            continue;
        if (!accepted.contains(normalizeHost(dohResolverTextOf(record, "name"))))
            continue;
        const std::optional<QHostAddress> parsed = NameResolverService::parseAddress(dohResolverTextOf(record, "data"));
        if (!parsed || isFakeIpAddress(*parsed))
            continue;
        const QHostAddress& address = *parsed;
        const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
        // Record type and address family must agree: type 1 needs IPv4 and type 28 needs IPv6.
        if ((type == 28) != v6 || (type == 1 && address.protocol() != QAbstractSocket::IPv4Protocol))
            continue;
        addresses.append(address.toString());
        lifetime = std::min(lifetime, recordTtl(record));
    }
    return Answer { normalizeAddressList(addresses), lifetime };
}

QCoro::Task<QStringList> DohResolver::lookup(QString host)
{
    if (host.isEmpty() || host.size() > 253)
        co_return QStringList();
    if (NameResolverService::parseAddress(host))
        co_return normalizeAddressList({ host });
    const Duration now = Clock::instance().monotonicNow();
    // Expired entries are passed over here, not removed; they go when the host is stored again,
    // evicted or forgotten.
    for (const CacheEntry& entry : m_cache)
        if (entry.host == host && entry.expiresAt > now)
            co_return entry.addresses;
    if (auto it = m_inFlight.find(host); it != m_inFlight.end()) {
        // The future is copied because the map entry may be erased during the wait.
        const Future<QStringList> pending = it->second;
        co_return co_await pending;
    }
    // At the limit a new host gets an empty list at once instead of queueing. Nothing is cached
    // for it, so a later call can still succeed.
    if (static_cast<int>(m_inFlight.size()) >= maxInFlight)
        co_return QStringList();

    // The token is compared by pointer; its value has no role. It must be registered before
    // uncachedLookup() starts, because that coroutine may run to its end at once and looks for the
    // token before caching.
    auto token = std::make_shared<int>(0);
    m_tokens[host] = token;
    const Future<QStringList> pending = toFuture(uncachedLookup(host, token));
    if (!pending.isReady())
        m_inFlight[host] = pending;
    QStringList result;
    try {
        result = co_await pending;
    } catch (...) {
        result.clear();
    }
    // During the wait forgetHost() may have cleared the entries and a newer lookup for the host
    // may have added its own. Both comparisons make sure that only this lookup's entries are
    // erased.
    if (auto it = m_inFlight.find(host); it != m_inFlight.end() && it->second.sameAs(pending))
        m_inFlight.erase(it);
    if (auto it = m_tokens.find(host); it != m_tokens.end() && it->second == token)
        m_tokens.erase(it);
    co_return result;
}

void DohResolver::forgetHost(const QString& host)
{
    const QString name = normalizeHost(host);
    std::erase_if(m_cache, [&](const CacheEntry& entry) { return entry.host == name; });
    // Later callers start afresh instead of joining the old lookup. Without its token that lookup
    // can no longer fill the cache, though callers already waiting still receive its result.
    m_inFlight.erase(name);
    m_tokens.erase(name);
    m_deps.invalidate(name);
}

QCoro::Task<QStringList> DohResolver::uncachedLookup(QString host, std::shared_ptr<int> token)
{
    QStringList addresses;
    try {
        addresses = normalizeAddressList(co_await withTimeout(m_deps.bootstrapResolve(host), bootstrapTimeout));
    } catch (...) {
        addresses.clear();
    }
    // Used for bootstrap answers, which come as plain addresses without a TTL.
    int lifetime = 60;
    if (addresses.isEmpty()) {
        const Answer answer = co_await dohQuery(host);
        addresses = answer.addresses;
        lifetime = answer.lifetimeSeconds;
    }
    // Checked after the last wait, since the host may have been forgotten in the meantime; the
    // addresses are then returned but not cached.
    const auto it = m_tokens.find(host);
    if (it == m_tokens.end() || it->second != token)
        co_return addresses;
    if (static_cast<int>(m_cache.size()) >= cacheCapacity) {
        // A full cache gives up the entry that expires first, which may have expired already.
        auto earliest = m_cache.begin();
        for (auto e = m_cache.begin(); e != m_cache.end(); ++e)
            if (e->expiresAt < earliest->expiresAt)
                earliest = e;
        m_cache.erase(earliest);
    }
    // A TTL of 300 is kept for 60 seconds and one of 20 for 20. An empty result is kept for 30
    // seconds, so a failing host is not queried on each call.
    const Duration keep = addresses.isEmpty() ? std::chrono::seconds(30) : std::chrono::seconds(std::min(lifetime, 60));
    // Removing the old entry first keeps one entry per host.
    std::erase_if(m_cache, [&](const CacheEntry& entry) { return entry.host == host; });
    m_cache.push_back(CacheEntry { host, Clock::instance().monotonicNow() + keep, addresses });
    co_return addresses;
}

QCoro::Task<DohResolver::Answer> DohResolver::dohQuery(QString host)
{
    QNetworkAccessManager* client = HttpOverrides::createClient();
    Answer result;
    try {
        // Both requests are started before either is awaited, so they overlap and each has its own
        // time limit. The separate try blocks let one family's answer survive the failure of the
        // other.
        Future<Answer> a = withTimeout(toFuture(dohRequest(client, host, 1)), queryTimeout);
        Future<Answer> aaaa = withTimeout(toFuture(dohRequest(client, host, 28)), queryTimeout);
        Answer answers[2];
        try {
            answers[0] = co_await a;
        } catch (...) {
            answers[0] = Answer {};
        }
        try {
            answers[1] = co_await aaaa;
        } catch (...) {
            answers[1] = Answer {};
        }
        QStringList collected;
        int lifetime = 300;
        for (const Answer& answer : answers) {
            // An empty answer is skipped along with its lifetime, which must not shorten that of
            // the other family.
            if (answer.addresses.isEmpty())
                continue;
            collected.append(answer.addresses);
            lifetime = std::min(lifetime, answer.lifetimeSeconds);
        }
        result = Answer { normalizeAddressList(collected), lifetime };
    } catch (...) {
        result = Answer {};
    }
    // Closing the client aborts whatever is still running.
    client->deleteLater();
    co_return result;
}

QCoro::Task<DohResolver::Answer> DohResolver::dohRequest(QNetworkAccessManager* client, QString host, int type)
{
    QUrl url(m_deps.endpoint);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("name"), host);
    query.addQueryItem(QStringLiteral("type"), QString::number(type));
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setSslConfiguration(m_deps.tls());
    request.setHeader(QNetworkRequest::UserAgentHeader, TetherClient::userAgent());
    request.setRawHeader("Accept", "application/dns-json");
    // A redirect is not followed; its status then fails the test for 200 below.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(HttpOverrides::connectionTimeoutMs);

    QNetworkReply* reply = client->get(request);
    struct Body {
        QByteArray bytes;
        bool tooLarge = false;
        bool gone = false;
    };
    // Shared with the handlers because the one for destroyed runs after this coroutine has
    // returned, once deleteLater() takes effect.
    auto body = std::make_shared<Body>();
    Completer<void> finished;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, body] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // A declared length above the limit ends the request before the body is collected.
        if (length.isValid() && length.toLongLong() > maxBodyBytes) {
            body->tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, body] {
        if (body->tooLarge)
            return;
        // Asks for one byte more than the limit allows, which is enough to notice an oversized
        // body without storing the rest.
        body->bytes += reply->read(maxBodyBytes + 1 - body->bytes.size());
        if (body->bytes.size() > maxBodyBytes) {
            body->tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [finished]() mutable { finished.complete(); });
    // Closing the client deletes the reply; the wait must end then too.
    QObject::connect(reply, &QObject::destroyed, [body, finished]() mutable {
        body->gone = true;
        finished.complete();
    });
    co_await finished.future();

    // Must come before any use of reply, which no longer exists in this case.
    if (body->gone)
        co_return Answer {};
    if (body->tooLarge || reply->error() != QNetworkReply::NoError
        || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
        reply->deleteLater();
        co_return Answer {};
    }
    // Picks up bytes that arrived after the last readyRead, under the same limit.
    body->bytes += reply->read(maxBodyBytes + 1 - body->bytes.size());
    reply->deleteLater();
    if (body->bytes.size() > maxBodyBytes)
        co_return Answer {};
    co_return parseReply(body->bytes, host, type);
}

QCoro::Task<QStringList> dohLookup(DohResolver& resolver, QString host, std::optional<Duration> timeout)
{
    // A spent budget returns at once without starting a lookup.
    if (timeout && *timeout <= Duration(0))
        co_return QStringList();
    // lookup() compares names as given and forgetHost() clears the normalized form, so the name is
    // brought into that form first.
    const QString name = DohResolver::normalizeHost(host);
    if (!timeout)
        co_return co_await resolver.lookup(name);
    // A timeout becomes an empty list, the same result as a host without addresses.
    try {
        co_return co_await withTimeout(resolver.lookup(name), *timeout);
    } catch (...) {
        co_return QStringList();
    }
}
