/*
 * Turns the account's subscription into a node list and keeps it in the session cache and in a
 * snapshot in secure storage. A fetch goes from cached nodes to the source address, the download,
 * the parse on a worker and back into both caches; failures other than a lost scope or refused
 * access fall back to older nodes. The coroutines share state, so a fetch carries the epoch,
 * generation and airport it began with and checks them after its waits. clearCache() and
 * recordSubscriptionVersion() can raise the epoch, which makes earlier fetches fail at their next
 * check.
 */
#include "app/nodes/node_subscription_service.h"
#include "app/log/log_text.h"

#include "app/api/airport_service.h"
#include "app/api/api_config.h"
#include "app/api/deployment_values.h"
#include "app/api/scoped_identity_storage.h"
#include "app/api/secure_storage_access.h"
#include "app/log/secure_logger.h"
#include "app/nodes/node_field_pool.h"
#include "app/nodes/query_client_holder.h"
#include "app/nodes/subscription_access_exception.h"
#include "app/nodes/subscription_fetch_superseded.h"
#include "app/runtime/json.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/worker.h"
#include "app/storage/process_preferences.h"
#include "app/storage/session_cache.h"
#include "app/transport/tether_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QUrl>

namespace {

// The address and the airport it belongs to are written and removed as a pair by
// writePersistedPair(); an address stored under another airport is not used.
const QString kCachedUrlKey = QStringLiteral("cached_subscription_url");
const QString kCachedUrlAirportKey = QStringLiteral("cached_subscription_airport_id");
const QString kLegacyUpdateKey = QStringLiteral("nodes_last_update");
// In microseconds: 1800 s, or 30 minutes. loadSnapshot() applies the limit to reads that want
// fresh nodes; reads that allow stale ones accept older snapshots.
constexpr qint64 kSnapshotAgeLimitMicros = 1800000000;
// Slices of the node list whose snapshot text is written side by side.
constexpr qsizetype kSnapshotSlices = 4;

QString nodeSubscriptionSha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The text of a JSON member, or none when absent or not a text.
std::optional<QString> nodeSubscriptionTextMember(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return toQString(it->get<std::string>());
}

// "https://host:port" of a URL, with the scheme's default port written out, so that two
// spellings of one origin compare equal.
std::optional<QString> originOf(const QString& text)
{
    // StrictMode makes a malformed address invalid instead of repairing it, and the result is then
    // none. A scheme other than http or https gets no default here, so its port is written as -1
    // unless the address names one.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
    return scheme + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':') + QString::number(port);
}

QString nodeSubscriptionErrorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.code() + QStringLiteral(": ") + e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

// The stored snapshot document (its owner, the raw content and the parsed nodes) as the
// compact writer prints it, written member by member: the content and the nodes are
// megabytes. The nodes' part is written in slices side by side; all of it on workers, from
// plain values.

// Everything up to the nodes' list: `{...,"content":"...","nodes":[`.
QByteArray snapshotHead(const QString& airport, const SnapshotOwner& owner, const QString& cachedAt, const QString& content)
{
    // accountOwner and tokenSha256 are dereferenced, so both must be set; saveSnapshot() returns
    // before this point when the owner is not usable. Of the session token only the hash goes in,
    // which is what loadSnapshot() compares.
    Json head = Json::object();
    head["v"] = 2;
    head["airport_id"] = airport.toStdString();
    head["account_owner"] = owner.accountOwner->toStdString();
    if (owner.deviceId)
        head["device_id"] = owner.deviceId->toStdString();
    head["token_sha256"] = owner.tokenSha256->toStdString();
    head["cached_at"] = cachedAt.toStdString();
    QByteArray text = compactJson(head);
    text.chop(1); // the closing brace: content and nodes follow
    text.append(",\"content\":");
    appendCompactJsonString(text, content);
    text.append(",\"nodes\":[");
    return text;
}

// The nodes of [from, to) that have options, comma-joined.
QByteArray snapshotNodes(const QList<ServerNode>& nodes, qsizetype from, qsizetype to)
{
    QByteArray text;
    for (qsizetype i = from; i < to; ++i) {
        const ServerNode& node = nodes.at(i);
        // A node without options is left out, so a slice can come back as an empty text;
        // joinSnapshot() has to expect that.
        if (!node.options().is_object() || node.options().empty())
            continue;
        if (!text.isEmpty())
            text.append(',');
        text.append(compactJson(node.toJson()));
    }
    return text;
}

// Puts commas between non-empty slices only. With the slices "a,b", "" and "c" the list reads
// a,b,c; a comma for the empty slice would break the JSON. The last bytes close the list and the
// object that snapshotHead() left open.
QString joinSnapshot(const QByteArray& head, const QList<QByteArray>& nodeSlices)
{
    QByteArray text = head;
    bool first = true;
    for (const QByteArray& slice : nodeSlices) {
        if (slice.isEmpty())
            continue;
        if (!first)
            text.append(',');
        first = false;
        text.append(slice);
    }
    text.append("]}");
    return QString::fromUtf8(text);
}

// The guarded runs' reader and writer of the snapshot in secure storage.
std::function<Future<std::optional<QString>>()> snapshotReader(SecureStorageAccess* storage)
{
    return [storage] { return toFuture(storage->read(QString::fromLatin1(NodeSubscriptionService::kSnapshotName))); };
}

std::function<Future<void>(const std::optional<QString>&)> snapshotWriter(SecureStorageAccess* storage)
{
    // No value means removal: this is how deleteSnapshotIfUnchanged() deletes, and how a state
    // without a snapshot can be put back.
    return [storage](const std::optional<QString>& value) {
        const QString name = QString::fromLatin1(NodeSubscriptionService::kSnapshotName);
        return value ? toFuture(storage->write(name, *value)) : toFuture(storage->remove(name));
    };
}

} // namespace

NodeSubscriptionService& NodeSubscriptionService::instance()
{
    // Declared before the service, so it is built first and destroyed last; the
    // rawSubscriptionSource function uses it without owning it.
    static QueryClientHolder holder;
    static NodeSubscriptionService service([] {
        Dependencies deps;
        deps.sessions = &SessionCache::instance();
        deps.storage = &SecureStorageAccess::production();
        deps.airportId = [] {
            const QString id = AirportService::instance().airportId().trimmed();
            return id.isEmpty() ? DeploymentValues::defaultAirportId() : id;
        };
        deps.transportMode = DeploymentValues::clientTransportMode();
        deps.rawSubscriptionSource = [](bool forceRefresh) { return holder.rawSubscriptionSource(forceRefresh); };
        deps.httpGet = [](QString url, HttpHeaders headers) { return TetherClient::instance().get(std::move(url), std::move(headers)); };
        deps.readPanelCookie = [] { return ApiConfig().readPanelCookie(); };
        deps.writePanelCookie = [](std::optional<QString> value) { return ApiConfig().writePanelCookie(std::move(value)); };
        deps.panelOrigin = [] { return AirportService::instance().trustedOrigin(); };
        deps.preferences = ProcessPreferences::source();
        deps.supportDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        deps.random = [] { return QRandomGenerator::global()->generateDouble(); };
        return deps;
    }());
    return service;
}

// m_clock and m_fetchState are initialised from m_deps, so m_deps has to be declared before them.
// A missing clock is replaced by the process clock, a missing parseInWorker by a worker that runs
// parseContentForWorker().
NodeSubscriptionService::NodeSubscriptionService(Dependencies deps)
    : m_deps(std::move(deps))
    , m_clock(m_deps.clock ? m_deps.clock : &Clock::instance())
    , m_fetchState(*m_clock, m_deps.random)
{
    if (!m_deps.parseInWorker)
        m_deps.parseInWorker = [](QString text) { return runInWorker([text = std::move(text)] { return parseContentForWorker(text); }); };
}

// fetchNodesTask() gives its completion callback a copy of m_alive; clearing the flag keeps a
// callback that fires later from touching this object.
NodeSubscriptionService::~NodeSubscriptionService()
{
    *m_alive = false;
}

void NodeSubscriptionService::log(const QString& text) const
{
    appLog(QStringLiteral("[Sub] ") + text);
}

// Trimmed, because the result is compared for equality with ids kept earlier: in m_lastAirportId,
// in a fetch's scope and in the snapshot.
QString NodeSubscriptionService::currentAirport() const
{
    return m_deps.airportId().trimmed();
}

int NodeSubscriptionService::currentGeneration() const
{
    return m_deps.sessions->generation();
}

// Whole seconds, cut down: 2.9 s gives 2 and 0.4 s gives 0. atLeastOne turns that 0 into 1, for
// the error texts that say when to retry.
qint64 NodeSubscriptionService::backoffSeconds(bool atLeastOne) const
{
    const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(m_fetchState.backoffRemaining()).count();
    return atLeastOne ? std::max<qint64>(1, seconds) : seconds;
}

// --- guards -------------------------------------------------------------------------------------

void NodeSubscriptionService::checkGeneration(int generation) const
{
    if (generation != currentGeneration())
        throw SessionCacheStale();
}

void NodeSubscriptionService::checkAirport(const QString& airportId) const
{
    if (currentAirport() != airportId)
        throw SubscriptionFetchSuperseded();
}

// To be called after a wait and before shared state is changed, with the values taken when the
// fetch began. The epoch is tested first, so a fetch overtaken by clearCache() reports
// SubscriptionFetchSuperseded even if the generation changed too.
void NodeSubscriptionService::checkFetchScope(qint64 epoch, int generation, const QString& airportId) const
{
    if (epoch != m_fetchEpoch)
        throw SubscriptionFetchSuperseded();
    checkGeneration(generation);
    checkAirport(airportId);
}

// --- fetch --------------------------------------------------------------------------------------

Future<QList<ServerNode>> NodeSubscriptionService::fetchNodes(bool forceRefresh)
{
    return toFuture(fetchNodesTask(forceRefresh));
}

// Runs without waiting up to the in-flight record unless the airport changed, so concurrent
// callers find the record; one that waited for a clear finds it afterwards.
QCoro::Task<QList<ServerNode>> NodeSubscriptionService::fetchNodesTask(bool forceRefresh)
{
    const int generation = currentGeneration();
    const QString airport = currentAirport();
    // clearCache() resets m_lastAirportId before it first waits, so a second caller arriving
    // meanwhile does not clear again but goes on to start a fetch, which this one may then join.
    if (m_lastAirportId && *m_lastAirportId != airport) {
        co_await clearCache(false, true);
        checkGeneration(generation);
        checkAirport(airport);
    }
    const qint64 epoch = m_fetchEpoch;
    // Only a fetch of the same epoch, generation and airport may be shared; another one was begun
    // for a state that no longer holds and may end in a scope exception.
    if (m_inFlight && m_inFlight->epoch == epoch && m_inFlight->generation == generation && m_inFlight->airportId == airport) {
        // A forced fetch satisfies both kinds of caller. A plain one may answer from the cache,
        // which is not enough for a caller that forces.
        if (!forceRefresh || m_inFlight->forced) {
            log(QStringLiteral("coalescing concurrent fetchNodes onto in-flight request (forceRefresh=%1, inflightForce=%2)")
                    .arg(boolText(forceRefresh), boolText(m_inFlight->forced)));
            co_return co_await m_inFlight->fetch;
        }
        log(QStringLiteral("forced fetchNodes waiting out in-flight non-forced request, then re-issuing a forced fetch"));
        co_return co_await forcedAfter(m_inFlight->fetch, epoch, generation, airport);
    }
    const Future<QList<ServerNode>> fetch = toFuture(fetchSubscription(generation, airport, forceRefresh, epoch));
    // Recorded before the callback is attached, so that a fetch that finished without waiting also
    // finds its record to clear. The callback compares the futures, because a newer fetch may hold
    // the slot by then and must not lose it.
    m_inFlight = InFlight { fetch, forceRefresh, epoch, generation, airport };
    fetch.onReady([this, fetch, alive = m_alive] {
        if (*alive && m_inFlight && m_inFlight->fetch.sameAs(fetch))
            m_inFlight.reset();
    });
    co_return co_await fetch;
}

Future<FastLoadResult> NodeSubscriptionService::fastLoad()
{
    return toFuture(fastLoadTask());
}

QCoro::Task<FastLoadResult> NodeSubscriptionService::fastLoadTask()
{
    const std::optional<QList<ServerNode>> cached = co_await getCachedNodes(false);
    if (cached && !cached->isEmpty()) {
        // A list from the snapshot keeps its own age, which can outlast the memory slot's lifetime.
        const bool expired = m_deps.sessions->nodesExpired();
        log(QStringLiteral("fast load: returning %1 cached nodes, expired=%2").arg(cached->size()).arg(boolText(expired)));
        co_return FastLoadResult { *cached, expired };
    }
    log(QStringLiteral("fast load: no cache, fetching from network"));
    const Future<QList<ServerNode>> fetching = fetchNodes(false);
    const QList<ServerNode> nodes = co_await fetching;
    co_return FastLoadResult { nodes, false };
}

QCoro::Task<QList<ServerNode>> NodeSubscriptionService::forcedAfter(
    Future<QList<ServerNode>> running, qint64 epoch, int generation, QString airportId)
{
    // How the plain fetch ended does not matter here, only that it has; its error goes to its own
    // callers.
    try {
        co_await running;
    } catch (...) {
    }
    checkFetchScope(epoch, generation, airportId);
    // This goes through fetchNodes() and not straight to fetchSubscription(): when several forced
    // callers waited, the first to resume starts the fetch and the others can join it, as its
    // record is marked forced.
    co_return co_await fetchNodes(true);
}

QCoro::Task<QList<ServerNode>> NodeSubscriptionService::fetchSubscription(int gen, QString airport, bool forceRefresh, qint64 epoch)
{
    checkFetchScope(epoch, gen, airport);
    // The back-off holds for forced fetches as well. Cached nodes of any age stand in for the
    // network; without them the caller gets an error that names the wait, such as "retry in 12s".
    if (m_fetchState.inBackoff()) {
        const std::optional<QList<ServerNode>> cached = co_await getCachedNodes(true);
        checkFetchScope(epoch, gen, airport);
        if (!cached || cached->isEmpty())
            throw AppError(QStringLiteral("subscription_backoff"),
                QStringLiteral("Subscription temporarily unavailable; retry in %1s").arg(backoffSeconds(true)));
        log(QStringLiteral("in backoff window (%1s remaining); serving cached nodes instead of network call").arg(backoffSeconds(false)));
        co_return *cached;
    }
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
    // waits that react to it follow outside. Rethrowing it below only sorts it by type.
    std::exception_ptr failure;
    try {
        co_return co_await fetchSteps(gen, airport, forceRefresh, epoch);
    } catch (...) {
        failure = std::current_exception();
    }
    bool accessProblem = false;
    try {
        std::rethrow_exception(failure);
    } catch (const SubscriptionAccessException&) {
        accessProblem = true;
    } catch (const SubscriptionFetchSuperseded&) {
        // Scope exceptions pass through untouched: the caches may by now belong to another session
        // or airport, so nothing is served from them.
        throw;
    } catch (const SessionCacheStale&) {
        throw;
    } catch (...) {
    }
    // An access problem must not be answered with cached nodes: the caches go, the snapshot
    // included, and the caller gets the original exception. The scope is checked first, so that a
    // fetch already overtaken does not wipe what its successor stored.
    if (accessProblem) {
        checkFetchScope(epoch, gen, airport);
        co_await clearCache(false, true);
        std::rethrow_exception(failure);
    }
    co_return co_await staleOr(failure, epoch, gen, airport);
}

// The stale caches in place of a failure, or the failure when they hold nothing.
QCoro::Task<QList<ServerNode>> NodeSubscriptionService::staleOr(std::exception_ptr failure, qint64 epoch, int gen, QString airport)
{
    // getCachedNodes() turns its own errors into none, so the caller sees the original failure, or
    // a scope exception if the fetch was overtaken during this read.
    const std::optional<QList<ServerNode>> cached = co_await getCachedNodes(true);
    checkFetchScope(epoch, gen, airport);
    if (cached && !cached->isEmpty())
        co_return *cached;
    std::rethrow_exception(failure);
}

QCoro::Task<QList<ServerNode>> NodeSubscriptionService::fetchSteps(int gen, QString airport, bool forceRefresh, qint64 epoch)
{
    if (!forceRefresh) {
        const std::optional<QList<ServerNode>> cached = co_await getCachedNodes(false);
        checkFetchScope(epoch, gen, airport);
        if (cached && !cached->isEmpty())
            co_return *cached;
    }
    const QString source = co_await resolveSubscriptionUrl(gen, forceRefresh, epoch);
    checkFetchScope(epoch, gen, airport);

    // The source may be the subscription itself, marked by the raw prefix or given as a share
    // link, instead of an address. Then nothing is downloaded, and ETag, 304 and 429 play no part.
    if (source.startsWith(QLatin1String(kRawSubscriptionPrefix)) || isShareLink(source)) {
        const QString content = rawSourceContent(source);
        const QList<ServerNode> nodes = co_await parseSubscriptionInWorker(content);
        checkFetchScope(epoch, gen, airport);
        m_fetchState.reset();
        if (!nodes.isEmpty()) {
            checkFetchScope(epoch, gen, airport);
            m_deps.sessions->putSubscriptionBody(content);
            m_deps.sessions->putNodes(nodes);
            m_cachesEvicted = false;
            // Memory is filled before the snapshot is written. If the write fails while the scope
            // still holds, fetchSubscription() falls back to cached nodes and finds these, so the
            // fetch still succeeds.
            co_await saveSnapshot(airport, epoch, content, gen, nodes);
            m_lastAirportId = currentAirport();
        }
        checkFetchScope(epoch, gen, airport);
        co_return nodes;
    }

    const SubscriptionCacheKey key = SubscriptionCacheKey::forSource(source, currentAirport());
    const std::optional<QString> sentEtag = m_deps.sessions->subscriptionEtagFor(key.identity());
    SubscriptionDownloadResult result = co_await downloadDirect(source, gen, sentEtag);
    checkFetchScope(epoch, gen, airport);
    QString body;
    std::optional<QString> etag;
    if (result.rateLimited) {
        // Marked before the cache is tried, so the back-off starts even when old nodes can be
        // served. The first 429 in a row has a step of 5 minutes before jitter.
        m_fetchState.markRateLimited();
        log(QStringLiteral("429 received; backoff window started for %1s").arg(backoffSeconds(false)));
        const std::optional<QList<ServerNode>> cached = co_await getCachedNodes(true);
        checkFetchScope(epoch, gen, airport);
        if (cached && !cached->isEmpty())
            co_return *cached;
        throw AppError(QStringLiteral("subscription_rate_limited"), QStringLiteral("Rate limited; retry in %1s").arg(backoffSeconds(true)));
    }
    if (result.notModified) {
        const std::optional<QString> cachedBody = m_deps.sessions->subscriptionBodyFor(key.identity());
        // A 304 brings no new text, so the body cached under the same key is touched and parsed
        // again. The tag stays the one sent, unless the reply carries another.
        if (cachedBody && !cachedBody->isEmpty()) {
            m_deps.sessions->touchSubscriptionBody(key.identity());
            log(QStringLiteral("reusing cached subscription via 304 (%1 bytes)").arg(cachedBody->size()));
            body = *cachedBody;
            etag = result.etag ? result.etag : sentEtag;
        } else {
            // The tag outlived the body it described. Asking again without it lets the server send
            // the full text; if this reply has no content either, body stays empty and the
            // download counts as failed below.
            log(QStringLiteral("warn: 304 with empty cache; retrying without If-None-Match"));
            const std::optional<QString> withoutEtag;
            result = co_await downloadDirect(source, gen, withoutEtag);
            checkFetchScope(epoch, gen, airport);
            if (result.rateLimited) {
                m_fetchState.markRateLimited();
                throw AppError(QStringLiteral("subscription_rate_limited"),
                    QStringLiteral("Rate limited on retry; retry in %1s").arg(backoffSeconds(true)));
            }
            body = result.content.value_or(QString());
            etag = result.etag;
        }
    } else {
        body = result.content.value_or(QString());
        etag = result.etag;
    }

    // downloadDirect() does not throw for network errors or unexpected statuses; without content
    // they end here as an empty body. The first such failure has a step of 30 s before jitter.
    if (body.isEmpty()) {
        m_fetchState.markTransientFailure();
        const std::optional<QList<ServerNode>> cached = co_await getCachedNodes(true);
        checkFetchScope(epoch, gen, airport);
        if (cached && !cached->isEmpty())
            co_return *cached;
        throw AppError(QStringLiteral("subscription_download_failed"), QStringLiteral("Failed to download subscription"));
    }
    const QList<ServerNode> nodes = co_await parseSubscriptionInWorker(body);
    checkFetchScope(epoch, gen, airport);
    // A parsed reply ends the back-off, even one without nodes. An empty list is returned to the
    // caller but replaces nothing, so the nodes cached before stay available.
    m_fetchState.reset();
    if (!nodes.isEmpty()) {
        cacheBodyInMemory(body, etag, epoch, key);
        checkFetchScope(epoch, gen, airport);
        m_deps.sessions->putNodes(nodes);
        m_cachesEvicted = false;
        co_await saveSnapshot(airport, epoch, body, gen, nodes);
    }
    checkFetchScope(epoch, gen, airport);
    co_return nodes;
}

QCoro::Task<QList<ServerNode>> NodeSubscriptionService::parseSubscriptionInWorker(QString text)
{
    // Too long a text gives an empty list instead of an error, so fetchSteps() treats it as a
    // subscription without nodes and leaves the cached ones alone.
    if (text.size() > kMaxSubscriptionLength) {
        log(QStringLiteral("subscription too large (%1 bytes), rejecting").arg(text.size()));
        co_return QList<ServerNode>();
    }
    std::exception_ptr failure;
    try {
        co_return co_await m_deps.parseInWorker(text);
    } catch (...) {
        failure = std::current_exception();
    }
    // The same text is parsed once more on the main thread, but only up to a length limit of its
    // own, because this parse blocks the event loop.
    log(QStringLiteral("isolate parse failed, falling back to main thread: ") + nodeSubscriptionErrorText(failure));
    if (text.size() > kMaxMainThreadParseLength) {
        log(QStringLiteral("content too large for main thread fallback"));
        co_return QList<ServerNode>();
    }
    co_return parseContent(text);
}

QList<ServerNode> NodeSubscriptionService::parseContent(const QString& text) const
{
    return parseSubscriptionContent(text, [](const QString& line) { appLog(line); });
}

// --- caches and snapshot ------------------------------------------------------------------------

QCoro::Task<std::optional<QList<ServerNode>>> NodeSubscriptionService::getCachedNodes(bool allowStale)
{
    // Tries the session's node list, then the snapshot, then the cached subscription body, which
    // has to be parsed. allowStale lifts the age limits and also ignores m_cachesEvicted, so that
    // nodes of an old version can still stand in for a failed fetch.
    std::optional<QList<ServerNode>> answer;
    try {
        const QString airport = currentAirport();
        SessionCache& sessions = *m_deps.sessions;
        // Only memory is cleared here: the snapshot names its own airport and is checked by
        // loadSnapshot(). The epoch is not raised, so a mere read does not cut off a running
        // fetch.
        if (m_lastAirportId && *m_lastAirportId != airport) {
            log(QStringLiteral("cached nodes belong to another airport: %1 -> %2, clearing").arg(*m_lastAirportId, airport));
            sessions.clearSubscriptionBody();
            sessions.clearSubscriptionUrl();
            sessions.clearNodes();
            m_lastAirportId.reset();
            co_return std::nullopt;
        }
        const std::optional<QList<ServerNode>> memory = allowStale ? sessions.nodesAnyAge<QList<ServerNode>>()
                                                                   : (m_cachesEvicted ? std::nullopt : sessions.nodes<QList<ServerNode>>());
        if (memory && !memory->isEmpty()) {
            log(QStringLiteral("using cached nodes from memory: %1 nodes").arg(memory->size()));
            co_return memory;
        }
        const std::optional<QList<ServerNode>> snapshot = co_await loadSnapshot(airport, allowStale, currentGeneration());
        if (snapshot && !snapshot->isEmpty())
            co_return snapshot;
        const std::optional<QString> body
            = allowStale ? sessions.subscriptionBodyAnyAge() : (m_cachesEvicted ? std::nullopt : sessions.subscriptionBody());
        if (!body || body->isEmpty())
            co_return std::nullopt;
        log(QStringLiteral("parsing nodes from memory cached subscription"));
        // Bounded as the worker's fallback is, so a cached body never blocks the UI for long.
        if (body->size() > kMaxMainThreadParseLength)
            co_return std::nullopt;
        const QList<ServerNode> nodes = parseContent(*body);
        // Kept so that the next call finds the nodes in memory and need not parse again; an empty
        // result is returned but not stored.
        if (!nodes.isEmpty())
            sessions.putNodes(nodes);
        answer = nodes;
    } catch (...) {
        // An error becomes none here, whatever its type, so a caller must run its own scope check
        // after this call before it uses the answer.
        log(QStringLiteral("getCachedNodes error: ") + nodeSubscriptionErrorText(std::current_exception()));
        co_return std::nullopt;
    }
    co_return answer;
}

QCoro::Task<std::optional<QList<ServerNode>>> NodeSubscriptionService::loadSnapshot(QString airport, bool allowStale, int gen)
{
    // Taken on entry, as the caller passes no epoch. A clearCache() during one of the waits below
    // makes the next check throw, and the handler at the end turns that into none.
    const qint64 epoch = m_fetchEpoch;
    if (m_cachesEvicted && !allowStale)
        co_return std::nullopt;
    const std::pair<int, QString> loadKey { gen, airport };
    // One load per generation and airport: the snapshot can be megabytes, and after a miss a
    // repeat would read it for nothing. clearCache() resets the key, and so do the exits below
    // after which a later try can succeed.
    if (m_lastSnapshotLoadKey == loadKey)
        co_return std::nullopt;
    m_lastSnapshotLoadKey = loadKey;
    try {
        const std::optional<QString> text = co_await m_deps.storage->read(QString::fromLatin1(kSnapshotName));
        checkFetchScope(epoch, gen, airport);
        if (!text || text->isEmpty())
            co_return std::nullopt;
        // Named: g++ 12 destroys a converted temporary argument of a coroutine twice.
        const std::optional<QString> expected = text;
        const Json document = parseJsonOrThrow(text->toStdString());
        const Json* version = jsonEntry(document, "v");
        // An unknown version, another airport or a document that is no object makes the snapshot
        // unusable, so it is deleted, provided storage still holds the text just read.
        const bool knownVersion = version && version->is_number_integer() && (*version == 1 || *version == 2);
        if (!document.is_object() || !knownVersion || nodeSubscriptionTextMember(document, "airport_id") != airport) {
            co_await deleteSnapshotIfUnchanged(gen, expected);
            co_return std::nullopt;
        }
        const SnapshotOwner owner = co_await snapshotOwnerIdentity();
        checkFetchScope(epoch, gen, airport);
        if (!owner.usable() || (!owner.airportId.isEmpty() && owner.airportId != airport)) {
            // The owner may become known later, for example after a sign-in, so the snapshot stays
            // and the key is reset to let a later call load it.
            m_lastSnapshotLoadKey.reset();
            co_return std::nullopt;
        }
        std::optional<QString> storedOwner = nodeSubscriptionTextMember(document, "account_owner");
        // A version 1 document may name its owner under "user_id"; that is read only when
        // "account_owner" is absent.
        if (*version == 1 && !document.contains("account_owner"))
            storedOwner = nodeSubscriptionTextMember(document, "user_id");
        // Account and token hash must both equal the current ones. The device is compared only if
        // the snapshot names one: a document without "device_id" passes on the first two, while
        // one with it fails when no device id is known now.
        bool matches = storedOwner && !storedOwner->trimmed().isEmpty() && storedOwner->trimmed() == *owner.accountOwner
            && nodeSubscriptionTextMember(document, "token_sha256") == owner.tokenSha256;
        if (matches && document.contains("device_id")) {
            const std::optional<QString> storedDevice = nodeSubscriptionTextMember(document, "device_id");
            matches = storedDevice && owner.deviceId && storedDevice->trimmed() == *owner.deviceId;
        }
        if (!matches) {
            // After a change of account, token or device the snapshot is deleted, so the nodes of
            // one owner are not shown to the next.
            co_await deleteSnapshotIfUnchanged(gen, expected);
            co_return std::nullopt;
        }
        const std::optional<QString> cachedAtText = nodeSubscriptionTextMember(document, "cached_at");
        const QDateTime cachedAt = cachedAtText ? QDateTime::fromString(*cachedAtText, Qt::ISODateWithMs) : QDateTime();
        if (!cachedAt.isValid())
            co_return std::nullopt;
        // Both times are brought to microseconds. A negative age means the snapshot is dated in
        // the future, as after the clock was set back, and it is refused even for stale reads.
        const qint64 ageMicros = m_clock->wallNowMicros() - cachedAt.toMSecsSinceEpoch() * 1000;
        if (ageMicros < 0)
            co_return std::nullopt;
        // A snapshot 31 minutes old is refused for a fresh read but not deleted; resetting the key
        // lets a later call with allowStale load it as a fallback.
        if (!allowStale && ageMicros > kSnapshotAgeLimitMicros) {
            m_lastSnapshotLoadKey.reset();
            co_return std::nullopt;
        }
        const QString content = nodeSubscriptionTextMember(document, "content").value_or(QString());
        QList<ServerNode> nodes;
        // The raw content is parsed first, so the nodes come out as the current parser builds
        // them; the stored list is used only if that yields nothing.
        if (!content.isEmpty())
            nodes = parseContent(content);
        if (nodes.isEmpty()) {
            const Json* stored = jsonEntry(document, "nodes");
            if (stored && stored->is_array()) {
                const NodeFieldPool pool;
                for (const Json& element : *stored) {
                    if (!element.is_object())
                        continue;
                    // One entry that cannot be read is skipped, and the rest of the list is kept.
                    try {
                        ServerNode node = ServerNode::fromClashConfig(element);
                        if (!dropUnsupportedNode(node, [](const QString& line) { appLog(line); }))
                            nodes.push_back(std::move(node));
                    } catch (...) {
                    }
                }
            }
        }
        if (nodes.isEmpty())
            co_return std::nullopt;
        // Stored under the snapshot's own time, so its age goes on counting: a list 20 minutes old
        // does not become new by being loaded.
        m_deps.sessions->putNodes(nodes, cachedAt);
        if (!content.isEmpty())
            m_deps.sessions->putSubscriptionBody(content, cachedAt);
        m_lastAirportId = airport;
        co_return nodes;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> NodeSubscriptionService::saveSnapshot(QString airport, qint64 epoch, QString content, int gen, QList<ServerNode> nodes)
{
    checkFetchScope(epoch, gen, airport);
    const SnapshotOwner owner = co_await snapshotOwnerIdentity();
    checkFetchScope(epoch, gen, airport);
    // Without a usable owner, or with one of another airport, nothing is saved, as loadSnapshot()
    // would have no owner to match. This is no error, and the fetch still returns its nodes.
    if (!owner.usable() || (!owner.airportId.isEmpty() && owner.airportId != airport))
        co_return;
    // Tens of megabytes of JSON for a large subscription: written out on a worker, so the
    // main loop keeps running while it is built.
    const QString cachedAt = m_clock->wallNow().toUTC().toString(Qt::ISODateWithMs);
    // The previous snapshot, which the guarded run puts back should this write fail, is read
    // while the new one is built: each is megabytes of work on a worker. Nothing else writes
    // the snapshot meanwhile without changing the scope the guarded run checks first.
    Future<std::optional<QString>> previous = snapshotReader(m_deps.storage)();
    Future<QByteArray> head = runInWorker([airport, owner, cachedAt, content] { return snapshotHead(airport, owner, cachedAt, content); });
    QList<Future<QByteArray>> slices;
    // Rounds up, so that at most four slices arise: 10 nodes give a length of 3 and the ranges
    // 0-3, 3-6, 6-9 and 9-10, each without its end. An empty list gives length 0, but then the
    // loop is not entered.
    const qsizetype sliceLength = (nodes.size() + kSnapshotSlices - 1) / kSnapshotSlices;
    for (qsizetype from = 0; from < nodes.size(); from += sliceLength) {
        const qsizetype to = std::min(nodes.size(), from + sliceLength);
        slices.append(runInWorker([nodes, from, to] { return snapshotNodes(nodes, from, to); }));
    }
    // Every awaited future is a named local: g++ 12 destroys temporaries of an await twice.
    QByteArray headText = co_await head;
    QList<QByteArray> sliceTexts;
    // Awaited in the order of the ranges, whichever worker ends first, so the nodes keep their
    // order in the snapshot.
    for (qsizetype i = 0; i < slices.size(); ++i) {
        const Future<QByteArray> slice = slices.at(i);
        const QByteArray sliceText = co_await slice;
        sliceTexts.append(sliceText);
    }
    Future<QString> joined = runInWorker([headText, sliceTexts] { return joinSnapshot(headText, sliceTexts); });
    QString text = co_await joined;
    // Building the text took several waits, and a snapshot for a lost scope must not reach
    // storage. The guarded run gets the same check, since the scope can still change before it
    // writes.
    checkFetchScope(epoch, gen, airport);
    const Future<void> written = m_deps.sessions->guardedRunValue<std::optional<QString>>(
        gen, [previous] { return previous; }, std::optional<QString>(text), snapshotWriter(m_deps.storage),
        [this, epoch, gen, airport] { checkFetchScope(epoch, gen, airport); });
    co_await written;
    checkGeneration(gen);
    // The texts of this snapshot and of the previous one are tens of megabytes for a large
    // list: they go on a worker, not with this frame on the main thread.
    releaseInWorker(std::make_tuple(std::move(previous), std::move(head), std::move(slices), std::move(headText), std::move(sliceTexts),
        std::move(joined), std::move(text)));
}

QCoro::Task<SnapshotOwner> NodeSubscriptionService::snapshotOwnerIdentity()
{
    // Collects who owns the session now, in the form that saveSnapshot() writes and loadSnapshot()
    // compares. In legacy mode the values come from separate storage entries, otherwise from the
    // key bundle of this airport and device. Blank texts count as absent.
    SnapshotOwner owner;
    owner.airportId = currentAirport();
    SecureStorageAccess& storage = *m_deps.storage;
    const auto trimmedOrNone = [](const std::optional<QString>& value) -> std::optional<QString> {
        if (!value || value->trimmed().isEmpty())
            return std::nullopt;
        return value->trimmed();
    };
    if (m_deps.transportMode != QLatin1String("legacy")) {
        const std::optional<QString> deviceId = trimmedOrNone(co_await storage.read(QStringLiteral("device_id")));
        // The bundle is looked up by device id, so without one there is no owner to find, and the
        // callers get an empty record to test with usable().
        if (!deviceId)
            co_return SnapshotOwner {};
        owner.deviceId = deviceId;
        const std::optional<Json> bundle = co_await ScopedIdentityStorage::readEntry(
            QString::fromLatin1(ScopedIdentityStorage::keyBundleSlot), owner.airportId, *deviceId, storage);
        std::optional<QString> accountOwner;
        std::optional<QString> token;
        if (bundle) {
            const Json* ownerValue = jsonEntry(*bundle, "account_owner");
            // A missing or null member is allowed and reads as absent; a value of another type
            // throws. saveSnapshot() passes that on, while loadSnapshot() turns it into a miss.
            if (ownerValue && !ownerValue->is_null() && !ownerValue->is_string())
                throw AppError(QStringLiteral("state_error"), QStringLiteral("invalid client account owner"));
            const Json* tokenValue = jsonEntry(*bundle, "session_token");
            if (tokenValue && !tokenValue->is_null() && !tokenValue->is_string())
                throw AppError(QStringLiteral("state_error"), QStringLiteral("invalid client session bundle"));
            accountOwner = nodeSubscriptionTextMember(*bundle, "account_owner");
            token = nodeSubscriptionTextMember(*bundle, "session_token");
        }
        const std::optional<QString> trimmedToken = trimmedOrNone(token);
        owner.accountOwner = trimmedOrNone(accountOwner);
        // A bundle without a token is accepted and leaves the hash unset, but a token without an
        // account owner is not.
        if (trimmedToken && !owner.accountOwner)
            throw AppError(QStringLiteral("state_error"), QStringLiteral("invalid client session bundle"));
        if (trimmedToken)
            owner.tokenSha256 = nodeSubscriptionSha256Hex(*trimmedToken);
        co_return owner;
    }
    owner.accountOwner = trimmedOrNone(co_await storage.read(QStringLiteral("user_id")));
    std::optional<QString> token = co_await storage.read(QStringLiteral("auth_v2_session_token"));
    if (!token)
        token = co_await storage.read(QStringLiteral("auth_api_token"));
    if (const std::optional<QString> trimmed = trimmedOrNone(token))
        owner.tokenSha256 = nodeSubscriptionSha256Hex(*trimmed);
    owner.deviceId = trimmedOrNone(co_await storage.read(QStringLiteral("device_id")));
    co_return owner;
}

// The guarded run reads storage again and writes what the middle function returns: none removes
// the snapshot, the current text puts it back unchanged. So a snapshot saved between the caller's
// read and this run survives. Without an expected text the snapshot is removed whatever it holds.
Future<void> NodeSubscriptionService::deleteSnapshotIfUnchanged(int gen, std::optional<QString> expected)
{
    return m_deps.sessions->guardedRun<std::optional<QString>>(
        gen, snapshotReader(m_deps.storage),
        [expected](const std::optional<QString>& current) -> std::optional<QString> {
            if (expected && current != expected)
                return current;
            return std::nullopt;
        },
        snapshotWriter(m_deps.storage));
}

QCoro::Task<void> NodeSubscriptionService::clearCache(bool keepVersion, bool clearSnapshot)
{
    const int gen = currentGeneration();
    // The epoch and the memory resets come before the first wait, so callers that run during the
    // waits below already see the cleared state, and running fetches fail at their next check.
    ++m_fetchEpoch;
    m_inFlight.reset();
    m_lastAirportId.reset();
    m_cachesEvicted = false;
    m_lastSnapshotLoadKey.reset();
    if (!keepVersion)
        m_recordedVersion.reset();
    m_fetchState.reset();
    m_deps.sessions->clearSubscriptionBody();
    m_deps.sessions->clearSubscriptionUrl();
    m_deps.sessions->clearNodes();
    if (!m_deps.supportDir.isEmpty()) {
        const QString legacy = QDir(m_deps.supportDir).filePath(QStringLiteral("subscription.txt"));
        if (QFile::exists(legacy) && QFile::remove(legacy))
            log(QStringLiteral("cleared legacy disk cache"));
    }
    // Clearing the preferences is best effort: an error here must neither stop the snapshot's
    // removal below nor reach the caller.
    try {
        const std::shared_ptr<PreferencesStore> prefs = co_await preferences();
        co_await prefs->remove(kLegacyUpdateKey);
        co_await clearPersistedSubscriptionUrl(currentGeneration());
    } catch (...) {
    }
    if (clearSnapshot) {
        try {
            const std::optional<QString> always;
            co_await deleteSnapshotIfUnchanged(gen, always);
        } catch (...) {
        }
    }
}

// The first version seen is only noted, as there is nothing to compare it with. After "5", another
// "5" does nothing, while "6" marks the caches evicted and cuts off the running fetch.
void NodeSubscriptionService::recordSubscriptionVersion(const std::optional<QString>& version)
{
    if (!version || version->isEmpty())
        return;
    if (!m_recordedVersion) {
        m_recordedVersion = version;
        log(QStringLiteral("subscription version recorded (first): ") + *version);
        return;
    }
    if (*m_recordedVersion == *version)
        return;
    log(QStringLiteral("subscription version changed: %1 → %2; evicting cache").arg(*m_recordedVersion, *version));
    m_recordedVersion = version;
    ++m_fetchEpoch;
    m_inFlight.reset();
    // Nothing is erased: the flag hides memory and snapshot from fresh reads, while reads that
    // allow stale nodes can still find them. It is lowered when a fetch stores new nodes or
    // clearCache() runs.
    m_cachesEvicted = true;
}

// --- source and download ------------------------------------------------------------------------

QCoro::Task<std::shared_ptr<PreferencesStore>> NodeSubscriptionService::preferences()
{
    if (!m_preferences)
        m_preferences = co_await m_deps.preferences();
    // A copy: g++ 12 moves from a member named in co_return.
    std::shared_ptr<PreferencesStore> handle = m_preferences;
    co_return handle;
}

QCoro::Task<QString> NodeSubscriptionService::resolveSubscriptionUrl(int gen, bool forceRefresh, qint64 epoch)
{
    checkGeneration(gen);
    const QString airport = currentAirport();
    // Here the fetch gives itself up: clearCache() raises the epoch, so its own scope no longer
    // holds and its next check would fail anyway.
    if (m_lastAirportId && *m_lastAirportId != airport) {
        log(QStringLiteral("airport changed in-memory: %1 -> %2, clearing subscription cache").arg(*m_lastAirportId, airport));
        co_await clearCache(false, true);
        checkAirport(airport);
        throw SubscriptionFetchSuperseded();
    }
    if (!forceRefresh) {
        const std::optional<QString> memory = m_deps.sessions->subscriptionUrl();
        if (memory && !memory->isEmpty() && (!m_lastAirportId || *m_lastAirportId == airport)) {
            log(QStringLiteral("using memory cached subscription url"));
            checkGeneration(gen);
            m_lastAirportId = airport;
            co_return *memory;
        }
        // An error in reading the preferences only means that the source has to be asked, but a
        // scope exception must end the fetch. It is kept here and rethrown after the block.
        std::exception_ptr scopeFailure;
        std::optional<QString> diskUrl;
        try {
            const std::shared_ptr<PreferencesStore> prefs = co_await preferences();
            if (epoch != m_fetchEpoch)
                throw SubscriptionFetchSuperseded();
            checkGeneration(gen);
            checkAirport(airport);
            const QString url = prefs->getString(kCachedUrlKey).value_or(QString());
            const QString urlAirport = prefs->getString(kCachedUrlAirportKey).value_or(QString()).trimmed();
            // An address that may not lie on disk is removed and not used either: diskUrl stays
            // empty and the source is asked below.
            if (!url.isEmpty() && !isPersistableSubscriptionUrl(url)) {
                log(QStringLiteral("scrubbing legacy unsafe plaintext subscription URL"));
                co_await clearPersistedSubscriptionUrl(gen);
                if (epoch != m_fetchEpoch)
                    throw SubscriptionFetchSuperseded();
            } else if (!url.isEmpty() && urlAirport == airport) {
                log(QStringLiteral("using disk cached subscription url"));
                checkGeneration(gen);
                m_deps.sessions->putSubscriptionUrl(url);
                m_lastAirportId = airport;
                diskUrl = url;
            } else if (!url.isEmpty() && !urlAirport.isEmpty()) {
                log(QStringLiteral("disk cached subscription url belongs to another airport: %1 -> %2, ignoring").arg(urlAirport, airport));
                co_await clearPersistedSubscriptionUrl(gen);
            }
        } catch (const SessionCacheStale&) {
            scopeFailure = std::current_exception();
        } catch (const SubscriptionFetchSuperseded&) {
            scopeFailure = std::current_exception();
        } catch (...) {
        }
        if (scopeFailure)
            std::rethrow_exception(scopeFailure);
        if (diskUrl)
            co_return *diskUrl;
    }
    const QString source = co_await m_deps.rawSubscriptionSource(forceRefresh);
    // The epoch is compared again after each wait. A mismatch falls through to the exception at
    // the end, so an address obtained for an old state is neither put in the session cache nor
    // returned.
    if (epoch == m_fetchEpoch) {
        checkGeneration(gen);
        checkAirport(airport);
        log(QStringLiteral("subscription url: ") + maskToken(source));
        co_await persistSubscriptionUrl(source, airport, gen);
        if (epoch == m_fetchEpoch) {
            checkGeneration(gen);
            checkAirport(airport);
            m_lastAirportId = airport;
            m_deps.sessions->putSubscriptionUrl(source);
            co_return source;
        }
    }
    throw SubscriptionFetchSuperseded();
}

// Address and airport form one value, so the guarded run reads and writes them together and has
// both at hand if it must put the old pair back.
QCoro::Task<void> NodeSubscriptionService::writePersistedPair(int gen, QString url, QString airportId)
{
    using Pair = std::pair<QString, QString>;
    // The inner coroutine gets the object as an argument, not by capture: parameters are copied
    // into the coroutine's frame, but a capture would live in the lambda object, which may be gone
    // when the coroutine resumes.
    const std::function<Future<Pair>()> read = [this]() {
        return toFuture([](NodeSubscriptionService* self) -> QCoro::Task<Pair> {
            const std::shared_ptr<PreferencesStore> prefs = co_await self->preferences();
            co_return Pair { prefs->getString(kCachedUrlKey).value_or(QString()),
                prefs->getString(kCachedUrlAirportKey).value_or(QString()) };
        }(this));
    };
    const std::function<Future<void>(const Pair&)> write = [this](const Pair& pair) {
        return toFuture([](NodeSubscriptionService* self, Pair value) -> QCoro::Task<void> {
            const std::shared_ptr<PreferencesStore> prefs = co_await self->preferences();
            // A key is set when its value is non-empty and removed otherwise.
            if (value.second.isEmpty())
                co_await prefs->remove(kCachedUrlAirportKey);
            else
                co_await prefs->setString(kCachedUrlAirportKey, value.second);
            if (value.first.isEmpty())
                co_await prefs->remove(kCachedUrlKey);
            else
                co_await prefs->setString(kCachedUrlKey, value.first);
        }(this, pair));
    };
    co_await m_deps.sessions->guardedRunValue<Pair>(gen, read, Pair { url, airportId }, write);
}

QCoro::Task<void> NodeSubscriptionService::persistSubscriptionUrl(QString url, QString airportId, int gen)
{
    // Skipping the write is not enough: an address saved earlier would be found by a later fetch,
    // so the stored pair is removed as well.
    if (!isPersistableSubscriptionUrl(url)) {
        co_await clearPersistedSubscriptionUrl(gen);
        log(QStringLiteral("subscription URL is sensitive or not HTTPS; skipping disk persistence (memory cache only)"));
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await writePersistedPair(gen, url, airportId);
    } catch (const SessionCacheStale&) {
        // A stale session must stop the fetch. Another write error costs only the saved copy, so
        // it is logged and the fetch goes on.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        log(QStringLiteral("failed to persist subscription url to disk: ") + nodeSubscriptionErrorText(failure));
}

QCoro::Task<void> NodeSubscriptionService::clearPersistedSubscriptionUrl(int gen)
{
    const QString none;
    co_await writePersistedPair(gen, none, none);
}

// A share link has no prefix and is its own content, so it comes back unchanged.
QString NodeSubscriptionService::rawSourceContent(const QString& source)
{
    if (source.startsWith(QLatin1String(kRawSubscriptionPrefix)))
        return source.mid(int(std::char_traits<char>::length(kRawSubscriptionPrefix)));
    return source;
}

bool NodeSubscriptionService::sameOriginAsPanel(const QString& url) const
{
    // Doubt counts as another origin: no panel function, no known origin or an address that cannot
    // be parsed gives false, and then no cookie is sent. https without a port and https with port
    // 443 count as the same.
    if (!m_deps.panelOrigin)
        return false;
    const std::optional<QString> panel = m_deps.panelOrigin();
    if (!panel)
        return false;
    const std::optional<QString> a = originOf(url);
    const std::optional<QString> b = originOf(*panel);
    return a && b && *a == *b;
}

QCoro::Task<void> NodeSubscriptionService::storeRotatedCookie(const TetherResponse& reply, const std::optional<QString>& sent, int gen)
{
    const QString header = reply.headers.value(QStringLiteral("set-cookie"));
    if (header.isEmpty())
        co_return;
    // Only the name and value before the first semicolon are kept: "sid=1; Path=/" gives "sid=1".
    // The attributes are not part of what a Cookie header sends back.
    const qsizetype semicolon = header.indexOf(QLatin1Char(';'));
    const QString value = (semicolon < 0 ? header : header.left(semicolon)).trimmed();
    // A server may repeat the same cookie in its replies; comparing with the one sent avoids a
    // storage write each time.
    if (value.isEmpty() || value == sent.value_or(QString()))
        co_return;
    std::exception_ptr failure;
    try {
        const auto read = m_deps.readPanelCookie;
        const auto write = m_deps.writePanelCookie;
        const Future<void> persisted = m_deps.sessions->guardedRunValue<std::optional<QString>>(
            gen, [read] { return toFuture(read()); }, std::optional<QString>(value),
            [write](const std::optional<QString>& v) { return toFuture(write(v)); });
        co_await persisted;
        log(QStringLiteral("Set-Cookie rotated by server, persisted new value"));
    } catch (const SessionCacheStale&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        log(QStringLiteral("failed to persist rotated cookie: ") + nodeSubscriptionErrorText(failure));
}

QCoro::Task<SubscriptionDownloadResult> NodeSubscriptionService::downloadDirect(QString url, int gen, std::optional<QString> ifNoneMatch)
{
    const bool withEtag = ifNoneMatch && !ifNoneMatch->isEmpty();
    log(QStringLiteral("downloading directly: ") + maskToken(url) + (withEtag ? QStringLiteral(" (If-None-Match present)") : QString()));
    std::exception_ptr failure;
    try {
        // The panel's cookie is a credential of the panel: another host never sees it and
        // never replaces it.
        const bool panelOrigin = sameOriginAsPanel(url);
        std::optional<QString> cookie;
        if (panelOrigin && m_deps.readPanelCookie)
            cookie = co_await m_deps.readPanelCookie();
        // The session may have changed while the cookie was read; this check keeps a request of
        // the old session from going out.
        checkGeneration(gen);
        HttpHeaders headers { { QStringLiteral("User-Agent"), QString::fromLatin1(subscriptionUserAgent) } };
        if (cookie && !cookie->isEmpty())
            headers.append({ QStringLiteral("Cookie"), *cookie });
        if (withEtag)
            headers.append({ QStringLiteral("If-None-Match"), *ifNoneMatch });
        const TetherResponse reply = co_await m_deps.httpGet(url, headers);
        checkGeneration(gen);
        const QString etagHeader = reply.headers.value(QStringLiteral("etag"));
        const std::optional<QString> etag = etagHeader.isEmpty() ? std::nullopt : std::optional<QString>(etagHeader);
        // Done before the status is looked at, so a new cookie is also kept from a 304, a 429 or
        // an error reply.
        if (panelOrigin)
            co_await storeRotatedCookie(reply, cookie, gen);
        if (reply.statusCode == 304) {
            log(QStringLiteral("direct download 304 not modified (etag echoed)"));
            co_return SubscriptionDownloadResult::unchanged(etag ? etag : ifNoneMatch);
        }
        if (reply.statusCode == 429) {
            log(QStringLiteral("direct download rate-limited (429)"));
            co_return SubscriptionDownloadResult::limited();
        }
        // A 200 with an empty body is no success: it goes on to the failure result, and
        // fetchSteps() starts a back-off for it.
        if (reply.statusCode == 200 && !reply.body.isEmpty()) {
            log(QStringLiteral("direct download success: %1 bytes").arg(reply.body.size())
                + (etag ? QStringLiteral(" etag=present") : QString()));
            co_return SubscriptionDownloadResult::success(reply.body, etag);
        }
        log(QStringLiteral("direct download failed: status=%1").arg(reply.statusCode));
        co_return SubscriptionDownloadResult::failure();
    } catch (const SessionCacheStale&) {
        // Only a stale session leaves by exception. Other errors become a failure result, which
        // lets fetchSteps() start the transient back-off and try the cached nodes.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    log(QStringLiteral("direct download error: ") + nodeSubscriptionErrorText(failure));
    co_return SubscriptionDownloadResult::failure();
}

void NodeSubscriptionService::cacheBodyInMemory(
    const QString& body, const std::optional<QString>& etag, qint64 epoch, const SubscriptionCacheKey& key)
{
    // No wait lies between this check and the writes below, so they cannot come from a fetch that
    // has been overtaken.
    if (epoch != m_fetchEpoch)
        throw SubscriptionFetchSuperseded();
    m_lastAirportId = currentAirport();
    // Identity and tag are stored with the body, so that the next download can look up both: the
    // tag for If-None-Match and the body in case of a 304.
    m_deps.sessions->putSubscriptionBody(body, std::nullopt, key.identity(), etag);
    log(QStringLiteral("subscription cached in memory (%1 bytes, identity=%2").arg(body.size()).arg(key.shortForm())
        + (etag ? QStringLiteral(", etag=present") : QString()) + QLatin1Char(')'));
}
