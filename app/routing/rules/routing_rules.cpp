#include "app/routing/rules/routing_rules.h"

#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/platform/directory_sync.h"
#include "app/platform/writer_temporaries.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_text.h"
#include "app/routing/rules/geo_capability.h"
#include "app/routing/rules/routing_rules_api.h"
#include "app/routing/rules/rule_blob_codec.h"
#include "app/routing/rules/rule_blob_fetcher.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/runtime/worker.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace {

RoutingRules* g_routingRulesInstance = nullptr;

const QString kTag = QStringLiteral("[RoutingRules] ");

void routingRulesLog(const QString& line)
{
    appLog(kTag + line);
}

QString routingRulesErrorText(const std::exception_ptr& error)
{
    return routingErrorText(error);
}

// What a worker read from the cache files, with the lines the main thread logs for it.
struct CacheRead {
    std::optional<AirportRuleSnapshot> snapshot;
    bool fromLegacy = false;
    QStringList logs;
};

struct IdentityRead {
    std::optional<RoutingPackIdentity> identity;
    QStringList logs;
};

// Writes bytes to path and makes them durable before anyone renames the file.
void writeDurably(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw AppError(QStringLiteral("cache_write"), file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw AppError(QStringLiteral("cache_write"), file.errorString());
    ::fsync(file.handle());
    file.close();
}

// Moves temp over target in one step, so a reader sees the old file or the new one.
void replaceFile(const QString& temp, const QString& target)
{
    std::error_code ec;
    std::filesystem::rename(QFile::encodeName(temp).toStdString(), QFile::encodeName(target).toStdString(), ec);
    if (ec)
        throw AppError(QStringLiteral("cache_write"), QString::fromStdString(ec.message()));
    DirectorySync::sync(QFileInfo(target).absolutePath());
}

void ensureDirectory(const QString& dir)
{
    if (!QDir().mkpath(dir))
        throw AppError(QStringLiteral("cache_write"), QStringLiteral("cannot create ") + dir);
}

// The writer's process id in the name tells another process's leftover from a live write.
QString tempName(const QString& base, const QDateTime& now)
{
    return WriterTemporaries::prefixFor(base) + QString::number(quint64(now.toMSecsSinceEpoch()) * 1000, 16);
}

// The cache's and the sidecar's temporaries that a killed write left: those of processes that
// no longer run (a write of this one may still be under way), and the unnamed ones of earlier
// builds ("<file>.tmp.<hex>") untouched for an hour, going by the file system's own clock.
void removeLeftoverTemporaries(const QString& dir)
{
    const QDir folder(dir);
    if (!folder.exists())
        return;
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (const QString& file : { RoutingRules::binaryFileName(), RoutingRules::identityFileName() }) {
        for (const QString& name : WriterTemporaries::leftovers(folder, file, false))
            QFile::remove(folder.filePath(name));
        for (const QFileInfo& entry : folder.entryInfoList({ file + QStringLiteral(".tmp.*") }, QDir::Files | QDir::Hidden))
            if (entry.lastModified().toUTC() < cutoff)
                QFile::remove(entry.filePath());
    }
}

CacheRead readCacheFiles(const QString& dir, const QDateTime& now)
{
    CacheRead out;
    const QString binary = QDir(dir).filePath(RoutingRules::binaryFileName());
    if (QFileInfo::exists(binary)) {
        try {
            QFile file(binary);
            if (!file.open(QIODevice::ReadOnly))
                throw AppError(QStringLiteral("cache_read"), file.errorString());
            const QByteArray bytes = file.readAll();
            if (bytes.isEmpty())
                return out; // an empty cache holds no rules; the legacy file is not consulted
            out.snapshot = decodeRuleBlob(bytes);
            return out;
        } catch (...) {
            out.logs.append(kTag + QStringLiteral("binary cache load failed: ") + routingRulesErrorText(std::current_exception()));
            QFile::remove(binary);
        }
    }
    const QString legacy = QDir(dir).filePath(RoutingRules::legacyFileName());
    try {
        QFile file(legacy);
        if (!file.exists() || !file.open(QIODevice::ReadOnly))
            return out;
        const QByteArray text = file.readAll();
        if (text.trimmed().isEmpty())
            return out;
        out.snapshot = snapshotFromLegacyJson(text, now);
        out.fromLegacy = out.snapshot.has_value();
    } catch (...) {
        out.logs.append(kTag + QStringLiteral("legacy cache load failed: ") + routingRulesErrorText(std::current_exception()));
        out.snapshot.reset();
    }
    return out;
}

IdentityRead readIdentityFile(const QString& dir, const QString& airportId, const QString& packVersion)
{
    IdentityRead out;
    try {
        QFile file(QDir(dir).filePath(RoutingRules::identityFileName()));
        if (!file.exists() || !file.open(QIODevice::ReadOnly))
            return out;
        const QByteArray text = file.readAll();
        if (text.trimmed().isEmpty())
            return out;
        const std::optional<Json> json = parseJson(text);
        if (!json || !json->is_object())
            return out;
        const std::optional<RoutingPackIdentity> identity = RoutingPackIdentity::fromJson(*json);
        if (!identity)
            return out;
        if (identity->airportId == airportId && identity->packVersion == packVersion)
            out.identity = identity;
        else
            out.logs.append(kTag + QStringLiteral("pack identity sidecar does not match the cached pack; ignoring it"));
    } catch (...) {
        out.logs.append(kTag + QStringLiteral("pack identity load failed: ") + routingRulesErrorText(std::current_exception()));
    }
    return out;
}

void logAll(const QStringList& lines)
{
    for (const QString& line : lines)
        appLog(line);
}

// The decoded body of a verified download, or why there is none.
struct DecodedBody {
    QString digest;
    std::optional<AirportRuleSnapshot> snapshot;
};

} // namespace

struct RoutingRules::Outcome {
    bool unchanged = false;
    std::optional<AirportRuleSnapshot> snapshot;
    std::optional<RoutingPackIdentity> identity;
};

RoutingRules::RoutingRules(RuleAccountContext& account, RoutingRulesApi& api, RuleBlobFetcher& blobs, GeoCapability& geo,
    DirectoryProvider directory, Clock& clock)
    : m_account(account)
    , m_api(api)
    , m_blobs(blobs)
    , m_geo(geo)
    , m_directory(std::move(directory))
    , m_clock(clock)
{
}

RoutingRules::~RoutingRules()
{
    if (g_routingRulesInstance == this)
        g_routingRulesInstance = nullptr;
}

RoutingRules& RoutingRules::instance()
{
    Q_ASSERT(g_routingRulesInstance);
    return *g_routingRulesInstance;
}

void RoutingRules::setInstance(RoutingRules* service)
{
    g_routingRulesInstance = service;
}

QDateTime RoutingRules::now() const
{
    return m_clock.wallNow().toLocalTime();
}

void RoutingRules::dropPack()
{
    m_snapshot.reset();
    m_identity.reset();
    m_failed.reset();
}

RoutingRulesScope RoutingRules::currentScope()
{
    const QString airport = m_account.currentAirportId();
    const qint64 session = m_account.sessionGeneration();
    if (m_scopeAirportId == airport && m_scopeSessionGeneration == session)
        return RoutingRulesScope { airport, session, m_generation };
    const bool takenBefore = m_scopeAirportId.has_value() || m_scopeSessionGeneration.has_value();
    m_scopeAirportId = airport;
    m_scopeSessionGeneration = session;
    ++m_generation;
    if (takenBefore) {
        // The running refresh and save are left alone; their scope checks drop what they bring.
        dropPack();
        m_loaded = false;
    }
    return RoutingRulesScope { airport, session, m_generation };
}

bool RoutingRules::isScopeCurrent(const RoutingRulesScope& scope) const
{
    return scope.airportId == m_account.currentAirportId() && scope.generation == m_generation
        && scope.sessionGeneration == m_account.sessionGeneration();
}

std::optional<AirportRuleSnapshot> RoutingRules::snapshotForScope(const RoutingRulesScope& scope) const
{
    if (isScopeCurrent(scope) && m_snapshot && m_snapshot->matchesAirport(scope.airportId))
        return m_snapshot;
    return std::nullopt;
}

std::optional<AirportRuleSnapshot> RoutingRules::current()
{
    return snapshotForScope(currentScope());
}

QCoro::Task<void> RoutingRules::ensureLoaded()
{
    const RoutingRulesScope scope = currentScope();
    if (m_loaded)
        co_return;
    if (!m_loadInFlight || !(m_loadInFlight->first == scope)) {
        Future<void> loading = toFuture(load(scope));
        m_loadInFlight = std::make_pair(scope, loading);
        loading.onReady(this, [this, loading] {
            if (m_loadInFlight && m_loadInFlight->second.sameAs(loading))
                m_loadInFlight.reset();
        });
    }
    const Future<void> loading = m_loadInFlight->second;
    co_await loading;
}

QCoro::Task<void> RoutingRules::load(RoutingRulesScope scope)
{
    QPointer<RoutingRules> self(this);
    const QString dir = m_directory();
    const QDateTime at = now();
    auto reading = runInWorker([dir, at] {
        removeLeftoverTemporaries(dir);
        return readCacheFiles(dir, at);
    });
    const CacheRead read = co_await reading;
    if (!self)
        co_return;
    logAll(read.logs);
    if (read.fromLegacy && read.snapshot) {
        // Converted to the binary form in the background; the legacy file goes once that is in place.
        Future<void> migration = saveCache(scope, *read.snapshot);
        migration.onReady(this, [migration] {
            if (migration.hasError())
                routingRulesLog(QStringLiteral("legacy-JSON migration save failed: ") + routingRulesErrorText(migration.error()));
        });
    }
    if (!isScopeCurrent(scope))
        co_return;
    std::optional<AirportRuleSnapshot> snapshot = read.snapshot;
    if (snapshot && !snapshot->matchesAirport(scope.airportId))
        snapshot.reset();
    std::optional<RoutingPackIdentity> identity;
    if (snapshot) {
        const QString airport = scope.airportId;
        const QString version = snapshot->version;
        auto identityRead = runInWorker([dir, airport, version] { return readIdentityFile(dir, airport, version); });
        const IdentityRead ids = co_await identityRead;
        if (!self)
            co_return;
        logAll(ids.logs);
        identity = ids.identity;
    }
    if (!isScopeCurrent(scope))
        co_return;
    m_snapshot = snapshot;
    m_identity = identity;
    m_loaded = true;
}

Future<std::optional<AirportRuleSnapshot>> RoutingRules::refresh(bool force)
{
    return toFuture(refreshTask(force));
}

QCoro::Task<std::optional<AirportRuleSnapshot>> RoutingRules::refreshTask(bool force)
{
    co_await ensureLoaded();
    const RoutingRulesScope scope = currentScope();
    const std::optional<AirportRuleSnapshot> held = snapshotForScope(scope);
    if (!force && held && held->isFresh(now()))
        co_return held;
    if (m_inFlight && m_inFlight->scope == scope) {
        const Future<std::optional<AirportRuleSnapshot>> joined = m_inFlight->result;
        co_return co_await joined;
    }
    Future<std::optional<AirportRuleSnapshot>> running = toFuture(fetchAndApply(scope, held));
    m_inFlight = InFlight { scope, running };
    running.onReady(this, [this, running] {
        if (m_inFlight && m_inFlight->result.sameAs(running))
            m_inFlight.reset();
    });
    co_return co_await running;
}

QCoro::Task<std::optional<AirportRuleSnapshot>> RoutingRules::fetchAndApply(
    RoutingRulesScope scope, std::optional<AirportRuleSnapshot> previous)
{
    QPointer<RoutingRules> self(this);
    try {
        const std::optional<QString> token = co_await m_api.sessionToken();
        if (!self)
            co_return previous;
        if (!token || token->isEmpty())
            co_return previous; // nothing is fetched while signed out
        if (!isScopeCurrent(scope))
            co_return current();
        Json params = Json::object();
        params["accept_formats"] = Json::array({ "twrb-v1", "json" });
        params["caps"] = m_geo.routingRulesCaps();
        const Json reply = co_await m_api.queryRoutingRules(params);
        if (!self)
            co_return previous;
        if (!isScopeCurrent(scope))
            co_return current();
        const std::optional<Outcome> outcome = co_await resolveReply(reply, scope, previous, m_identity);
        if (!self)
            co_return previous;
        if (!isScopeCurrent(scope))
            co_return current();
        if (!outcome)
            co_return previous;
        if (outcome->unchanged) {
            if (!previous)
                co_return std::nullopt;
            // Memory only: the files and the identity stay as they are.
            AirportRuleSnapshot touched = *previous;
            touched.fetchedAt = now();
            m_snapshot = touched;
            co_return touched;
        }
        if (!outcome->snapshot)
            co_return previous;
        co_await saveCache(scope, *outcome->snapshot);
        if (!self)
            co_return previous;
        if (!isScopeCurrent(scope))
            co_return current();
        m_snapshot = outcome->snapshot;
        m_identity = outcome->identity;
        co_await saveIdentity(scope, outcome->identity);
        if (!self)
            co_return outcome->snapshot;
        try {
            m_geo.diffPanelTags(*outcome->snapshot);
        } catch (...) {
            routingRulesLog(QStringLiteral("geo capability diff failed: ") + routingRulesErrorText(std::current_exception()));
        }
        co_return outcome->snapshot;
    } catch (...) {
        routingRulesLog(QStringLiteral("refresh failed: ") + routingRulesErrorText(std::current_exception()));
        co_return previous;
    }
}

QCoro::Task<std::optional<RoutingRules::Outcome>> RoutingRules::inlineOutcome(const Json& reply, const QString& airportId)
{
    const QDateTime at = now();
    Json copy = reply;
    Outcome outcome;
    auto inlineRead = runInWorker([copy = std::move(copy), airportId, at] { return snapshotFromReplyJson(copy, airportId, at); });
    outcome.snapshot = co_await inlineRead;
    co_return outcome;
}

QCoro::Task<std::optional<RoutingRules::Outcome>> RoutingRules::resolveReply(
    Json reply, RoutingRulesScope scope, std::optional<AirportRuleSnapshot> previous, std::optional<RoutingPackIdentity> identity)
{
    QPointer<RoutingRules> self(this);
    const QString airport = scope.airportId;
    const Json* format = jsonEntry(reply, "format");
    if (!format || !format->is_string() || format->get<std::string>() != "twrb-v1")
        co_return co_await inlineOutcome(reply, airport);

    const Json* urlValue = jsonEntry(reply, "url");
    const QString url = urlValue && urlValue->is_string() ? toQString(urlValue->get<std::string>()) : QString();
    if (url.isEmpty()) {
        routingRulesLog(QStringLiteral("twrb-v1 manifest missing url; falling back"));
        co_return std::nullopt;
    }
    std::optional<QString> sha;
    if (const Json* s = jsonEntry(reply, "sha256"); s && s->is_string() && !s->get<std::string>().empty())
        sha = toQString(s->get<std::string>()).toLower();
    const QString version = jsonText(jsonEntry(reply, "version")).value_or(QString());
    const bool hasInlineLists = reply.contains("direct_domains") || reply.contains("proxy_domains");

    if (previous && identity && identity->airportId == airport && !version.isEmpty() && identity->manifestVersion == version
        && (!sha || identity->sha256 == sha)) {
        routingRulesLog(
            QStringLiteral("twrb-v1 manifest matches cached pack (version=") + version + QStringLiteral("); skipping body download"));
        Outcome unchanged;
        unchanged.unchanged = true;
        co_return unchanged;
    }
    // A body is only ever taken against the digest the manifest announced.
    if (!sha) {
        routingRulesLog(QStringLiteral("twrb-v1 manifest carries no sha256; refusing an unverified body"));
        if (!hasInlineLists)
            co_return std::nullopt;
        co_return co_await inlineOutcome(reply, airport);
    }
    if (m_failed && m_failed->url == url && m_failed->sha256 == *sha && m_clock.monotonicNow() - m_failed->at < failureMemo) {
        routingRulesLog(
            QStringLiteral("twrb-v1 short-circuit: same (url,sha) failed within 1m — skipping download, keeping stale cache. Server-side "
                           "manifest/binary mismatch needs fixing before this recovers."));
        co_return std::nullopt;
    }
    std::optional<QString> etag;
    if (previous && identity && identity->url == url)
        etag = identity->etag;

    RulesBlobResponse blob;
    bool downloaded = false;
    bool notModified = false;
    std::exception_ptr failure;
    try {
        blob = co_await m_blobs.fetchPackBlob(airport, etag, *sha, version);
        downloaded = true;
    } catch (const RulesBlobNotModified&) {
        notModified = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    if (notModified) {
        if (!previous) {
            routingRulesLog(QStringLiteral("twrb-v1 304 with no cached pack to reuse"));
            co_return std::nullopt;
        }
        routingRulesLog(QStringLiteral("twrb-v1 304 not modified; keeping cached pack"));
        Outcome unchanged;
        unchanged.unchanged = true;
        co_return unchanged;
    }
    if (!downloaded) {
        routingRulesLog(QStringLiteral("twrb-v1 binary fetch failed: ") + routingRulesErrorText(failure));
        if (!hasInlineLists)
            co_return std::nullopt;
        co_return co_await inlineOutcome(reply, airport);
    }

    const qsizetype size = blob.body.size();
    if (blob.sha256 && *blob.sha256 != *sha) {
        routingRulesLog(QStringLiteral("twrb-v1 manifest/header sha mismatch: manifest=") + *sha + QStringLiteral(" header=") + *blob.sha256
            + QStringLiteral(" size=") + QString::number(size) + QStringLiteral("; CDN/backend drift, aborting"));
        recordFailure(scope, url, *sha);
        co_return std::nullopt;
    }
    const QByteArray body = blob.body;
    auto verifying = runInWorker([body] {
        DecodedBody d;
        d.digest = Crypto::hex(Crypto::sha256(body));
        try {
            d.snapshot = decodeRuleBlob(body);
        } catch (const AppError&) {
        }
        return d;
    });
    const DecodedBody decoded = co_await verifying;
    if (!self)
        co_return std::nullopt;
    if (decoded.digest != *sha) {
        routingRulesLog(QStringLiteral("twrb-v1 sha256 mismatch: expected=") + *sha + QStringLiteral(" actual=") + decoded.digest
            + QStringLiteral(" size=") + QString::number(size) + QStringLiteral("; aborting — keeping stale cache"));
        recordFailure(scope, url, *sha);
        co_return std::nullopt;
    }
    if (m_failed && m_failed->url == url)
        m_failed.reset();
    if (!decoded.snapshot) {
        routingRulesLog(QStringLiteral("twrb-v1 decode failed; server blob invalid"));
        co_return std::nullopt;
    }
    Outcome outcome;
    AirportRuleSnapshot pack = *decoded.snapshot;
    outcome.identity = RoutingPackIdentity { airport, version, pack.version, url, sha, blob.etag };
    pack.airportId = airport;
    pack.fetchedAt = now();
    outcome.snapshot = pack;
    co_return outcome;
}

void RoutingRules::recordFailure(const RoutingRulesScope& scope, const QString& url, const QString& sha)
{
    if (isScopeCurrent(scope))
        m_failed = FailedDownload { url, sha, m_clock.monotonicNow() };
}

Future<std::optional<AirportRuleSnapshot>> RoutingRules::rulesForConnect()
{
    return toFuture(rulesForConnectTask());
}

QCoro::Task<std::optional<AirportRuleSnapshot>> RoutingRules::rulesForConnectTask()
{
    QPointer<RoutingRules> self(this);
    co_await ensureLoaded();
    const RoutingRulesScope scope = currentScope();
    const std::optional<AirportRuleSnapshot> held = snapshotForScope(scope);
    if (!held && m_inFlight && m_inFlight->scope == scope) {
        try {
            const Future<std::optional<AirportRuleSnapshot>> bounded = withTimeout(m_inFlight->result, coldStartWait, m_clock);
            const std::optional<AirportRuleSnapshot> joined = co_await bounded;
            if (self && isScopeCurrent(scope) && joined && joined->matchesAirport(scope.airportId)) {
                routingRulesLog(QStringLiteral("cold-start connect: awaited in-flight refresh, got ")
                    + QString::number(joined->directDomains.size() + joined->directIps.size()) + QStringLiteral(" direct + ")
                    + QString::number(joined->proxyDomains.size()) + QStringLiteral(" proxy entries"));
                co_return joined;
            }
        } catch (const TimeoutError&) {
            routingRulesLog(QStringLiteral("cold-start connect: in-flight refresh still running after 3s; proceeding with null rules"));
        } catch (...) {
            // The joined refresh reports its own failure; the connect goes on.
        }
        if (!self)
            co_return std::nullopt;
    }
    const bool force = !held || !held->isFresh(now());
    Future<std::optional<AirportRuleSnapshot>> background = refresh(force);
    background.onReady([background] {
        if (background.hasError())
            routingRulesLog(QStringLiteral("background refresh failed: ") + routingRulesErrorText(background.error()));
    });
    co_return isScopeCurrent(scope) ? snapshotForScope(scope) : current();
}

Future<void> RoutingRules::saveCache(RoutingRulesScope scope, AirportRuleSnapshot snapshot)
{
    Future<void> previous = m_pendingSave;
    Future<void> write = toFuture(writeCache(scope, std::move(snapshot), previous));
    m_pendingSave = write;
    return write;
}

QCoro::Task<void> RoutingRules::writeCache(RoutingRulesScope scope, AirportRuleSnapshot snapshot, Future<void> previous)
{
    QPointer<RoutingRules> self(this);
    try {
        co_await previous;
    } catch (...) {
    }
    if (!self || !isScopeCurrent(scope))
        co_return;
    QString temp;
    try {
        const QString dir = m_directory();
        const QString target = QDir(dir).filePath(binaryFileName());
        temp = tempName(target, m_clock.wallNow());
        auto writing = runInWorker([dir, temp, snapshot] {
            ensureDirectory(dir);
            writeDurably(temp, encodeRuleBlob(snapshot));
        });
        co_await writing;
        if (!self || !isScopeCurrent(scope)) {
            auto removal = runInWorker([temp] { QFile::remove(temp); });
            co_await removal;
            co_return;
        }
        const QString legacy = QDir(dir).filePath(legacyFileName());
        auto replacing = runInWorker([temp, target, legacy] {
            replaceFile(temp, target);
            // The legacy file goes only once the binary cache is in place.
            if (QFileInfo::exists(legacy))
                QFile::remove(legacy);
        });
        co_await replacing;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        routingRulesLog(QStringLiteral("cache save failed: ") + routingRulesErrorText(error));
        if (!temp.isEmpty())
            QFile::remove(temp);
        std::rethrow_exception(error);
    }
}

QCoro::Task<void> RoutingRules::saveIdentity(RoutingRulesScope scope, std::optional<RoutingPackIdentity> identity)
{
    if (!isScopeCurrent(scope))
        co_return;
    try {
        const QString dir = m_directory();
        const QString target = QDir(dir).filePath(identityFileName());
        const QString temp = tempName(target, m_clock.wallNow());
        const std::optional<QByteArray> text = identity ? std::optional<QByteArray>(compactJson(identity->toJson())) : std::nullopt;
        auto sidecarWrite = runInWorker([dir, target, temp, text] {
            if (!text) {
                if (QFileInfo::exists(target) && !QFile::remove(target))
                    throw AppError(QStringLiteral("cache_write"), QStringLiteral("cannot delete ") + target);
                return;
            }
            ensureDirectory(dir);
            try {
                writeDurably(temp, *text);
                replaceFile(temp, target);
            } catch (...) {
                QFile::remove(temp);
                throw;
            }
        });
        co_await sidecarWrite;
    } catch (...) {
        routingRulesLog(QStringLiteral("pack identity save failed: ") + routingRulesErrorText(std::current_exception()));
    }
}

void RoutingRules::resetForTenant()
{
    ++m_generation;
    m_scopeAirportId = m_account.currentAirportId();
    m_scopeSessionGeneration = m_account.sessionGeneration();
    dropPack();
    m_loaded = false;
    m_inFlight.reset();
}

Future<void> RoutingRules::deleteCacheFiles()
{
    return toFuture(deleteCacheFilesTask());
}

QCoro::Task<void> RoutingRules::deleteCacheFilesTask()
{
    ++m_generation;
    m_scopeAirportId = m_account.currentAirportId();
    m_scopeSessionGeneration = m_account.sessionGeneration();
    m_inFlight.reset();
    dropPack();
    // The loaded flag stays set: nothing is read back from disk.
    try {
        const Future<void> pending = m_pendingSave;
        co_await pending;
    } catch (...) {
    }
    const QString dir = m_directory();
    auto deletion = runInWorker([dir] {
        const QDir folder(dir);
        for (const QString& name : { RoutingRules::binaryFileName(), RoutingRules::legacyFileName(), RoutingRules::identityFileName() })
            QFile::remove(folder.filePath(name));
        // Leftovers of interrupted writes, of the cache and of its sidecar.
        // (".tmp-<pid>-" now, ".tmp." in earlier builds.)
        const QString leftovers = RoutingRules::binaryFileName() + QStringLiteral(".tmp");
        const QString sidecarLeftovers = RoutingRules::identityFileName() + QStringLiteral(".tmp");
        for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden))
            if (name.startsWith(leftovers) || name.startsWith(sidecarLeftovers))
                QFile::remove(folder.filePath(name));
    });
    co_await deletion;
}
