#include "app/egress/entry_pool.h"

#include "app/api/airport_service.h"
#include "app/api/entry_pool_version_signal.h"
#include "app/api/provider_api_selection.h"
#include "app/api/query_client.h"
#include "app/egress/entry_lanes_registry.h"
#include "app/egress/entry_pool_scope.h"
#include "app/log/error_journal.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/session_cache.h"

namespace {

const QString kSnapshotRecord = QStringLiteral("entry_pool_snapshot");
constexpr qint64 kMaxRecordUtf8Bytes = 33558528;
constexpr qint64 kSnapshotMaxAgeMs = 7LL * 24 * 60 * 60 * 1000;
constexpr int kMaxQueuedReports = 64;

void logLine(const QString& text)
{
    appLog(QStringLiteral("[EntryPool] ") + text);
}

// The UTF-8 length without building the bytes (a record may be tens of megabytes).
qint64 utf8Length(const QString& text)
{
    qint64 bytes = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text.at(i).unicode();
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3; // a lone surrogate becomes U+FFFD
        }
    }
    return bytes;
}

QCoro::Task<void> runLogged(std::function<QCoro::Task<void>()> operation)
{
    try {
        co_await operation();
    } catch (...) {
        logLine(QStringLiteral("cache operation failed: ") + redactedErrorText(std::current_exception()));
    }
}

} // namespace

EntryPool& EntryPool::instance()
{
    static EntryPool* pool = [] {
        Dependencies deps;
        deps.airportId = [] { return AirportService::instance().airportId(); };
        deps.storedAccountId = [] { return SessionCache::instance().userId(); };
        deps.userInfo = [] { return SessionCache::instance().userInfo(); };
        deps.cacheGeneration = [] { return SessionCache::instance().generation(); };
        deps.providerApiSelection = []() -> std::optional<Json> {
            const auto& config = AirportService::instance().config();
            return config ? config->providerApiSelection : std::nullopt;
        };
        deps.read = [](const QString& name) { return SecureStorageService::instance().read(name); };
        deps.write = [](const QString& name, const QString& value) { return SecureStorageService::instance().write(name, value); };
        deps.remove = [](const QString& name) {
            return toFuture([](QString name) -> QCoro::Task<void> { co_await SecureStorageService::instance().remove(name); }(name));
        };
        deps.query
            = [](const QString& operation, const Json& params) { return toFuture(QueryClient::instance().query(operation, params)); };
        deps.recordLane = [](const QString& code, const std::optional<QString>& pool, bool persist, const Json& details) {
            EntryLanes::instance().record(code, pool, persist, details);
        };
        deps.clearLanes = [] { EntryLanes::instance().clear(); };
        deps.journal = [](const QString& category, const QString& message) {
            spawn(ErrorJournal::instance().append(category, message), QStringLiteral("entry pool journal"));
        };
        return new EntryPool(std::move(deps));
    }();
    return *pool;
}

EntryPool::EntryPool(Dependencies dependencies)
    : m_deps(std::move(dependencies))
    , m_context(std::make_unique<QObject>())
    , m_observable(std::make_unique<EntryPoolObservable>())
    , m_refresh(*this)
    , m_triggers(*this)
    , m_selection(*this)
    , m_connect(*this)
    , m_split(*this)
{
}

void EntryPool::setNodeProber(std::function<Future<EntryProbeOutcome>(const ServerNode& node)> probe)
{
    m_deps.probeNode = std::move(probe);
}

EntryPool::~EntryPool() = default;

Clock& EntryPool::clock() const
{
    return m_deps.clock ? *m_deps.clock : Clock::instance();
}

qint64 EntryPool::nowMs() const
{
    return clock().wallNowMs();
}

void EntryPool::log(const QString& text) const
{
    appLog(QStringLiteral("[EntryPool] ") + text);
}

void EntryPool::notify()
{
    emit m_observable->changed();
}

WorkerExecutor& EntryPool::workers() const
{
    return m_deps.workers ? *m_deps.workers : WorkerExecutor::pool();
}

// --- version signal ----------------------------------------------------------------------

bool EntryPool::versionSignalSubscribed() const
{
    return static_cast<bool>(m_versionConnection);
}

void EntryPool::subscribeVersionSignal()
{
    if (versionSignalSubscribed())
        return;
    EntryPoolVersionSignal* signal = m_deps.versionSignal ? m_deps.versionSignal : &EntryPoolVersionSignal::instance();
    m_versionConnection = QObject::connect(signal, &EntryPoolVersionSignal::published, m_context.get(), [this](const QString& version) {
        // The signal has no error channel of its own: what the handler throws is its error.
        try {
            m_refresh.onVersionHeader(version);
        } catch (...) {
            log(QStringLiteral("version signal error: ") + redactedErrorText(std::current_exception()));
        }
    });
}

// --- scope -------------------------------------------------------------------------------

void EntryPool::checkScope()
{
    const std::shared_ptr<const Json> user = m_deps.userInfo ? m_deps.userInfo() : nullptr;
    const QString airport = m_deps.airportId ? m_deps.airportId() : QString();
    const std::optional<QString> account = m_deps.storedAccountId ? m_deps.storedAccountId() : std::nullopt;
    // Every step of a paged fetch checks the scope: its hash is computed again only when an
    // input changed. The user record is watched, not kept.
    if (!m_scopeMemo || m_scopeMemo->airport != airport || m_scopeMemo->account != account || m_scopeMemo->user.lock() != user)
        m_scopeMemo = ScopeMemo { airport, account, user, EntryPoolScope::scopeKey(airport, account, user.get()) };
    const std::optional<QString> scope = m_scopeMemo->key;
    const int generation = m_deps.cacheGeneration ? m_deps.cacheGeneration() : 0;
    if (scope != m_scope || generation != m_cacheGeneration) {
        resetState();
        m_cacheRestored = false;
        m_restoreInFlight.reset();
        m_scope = scope;
        m_cacheGeneration = generation;
        m_triggers.forgetHints();
    }
    // Without a loaded selection nothing is dropped: the tenant's choice is not known yet.
    const bool selectionLoaded = m_deps.providerApiSelection && m_deps.providerApiSelection().has_value();
    if (selectionLoaded && !poolEnabled() && m_snapshot) {
        resetState();
        queueRecordDeletion(std::nullopt, std::nullopt);
    }
}

bool EntryPool::isScopeCurrent(int scopeGeneration, const std::optional<QString>& scope)
{
    checkScope();
    return m_scopeGeneration == scopeGeneration && m_scope && m_scope == scope && poolEnabled();
}

bool EntryPool::probeReportsEnabled() const
{
    const std::optional<Json> selection = m_deps.providerApiSelection ? m_deps.providerApiSelection() : std::nullopt;
    return ProviderApiSelection::shouldRouteAsV3Mutation(QStringLiteral("entry.probe"), selection);
}

bool EntryPool::poolEnabled(const std::optional<QString>& operation) const
{
    if (!m_deps.providerApiSelection)
        return false;
    const std::optional<Json> selection = m_deps.providerApiSelection();
    if (!selection || !selection->is_object())
        return false;
    const auto decision = selection->find("decision");
    if (decision == selection->end() || *decision != Json("use_v3"))
        return false;
    const auto actions = selection->find("authenticated_read_actions");
    if (actions == selection->end() || !actions->is_array())
        return false;
    for (const Json& action : *actions) {
        if (!action.is_string())
            continue;
        const QString name = toQString(action.get_ref<const std::string&>());
        if (operation ? name == *operation : (name == QLatin1String("entry.pool") || name == QLatin1String("entry.pool.page")))
            return true;
    }
    return false;
}

void EntryPool::resetState()
{
    m_selection.forgetAllLanes();
    m_triggers.cancelNetworkChange();
    ++m_scopeGeneration;
    m_restoreInFlight.reset();
    m_cacheRestored = true;
    m_snapshot.reset();
    m_probeReports.clear();
    m_selection.clearEngagements();
    m_state.clear();
    // Last: it tells the panel, which then reads the state above.
    m_refresh.reset();
}

// --- snapshot ----------------------------------------------------------------------------

std::optional<EntryPoolSnapshot> EntryPool::usableSnapshot(std::optional<qint64> now)
{
    checkScope();
    if (!m_scope || !poolEnabled() || !m_snapshot)
        return std::nullopt;
    if (now.value_or(nowMs()) - m_snapshot->fetchedAtMs > kSnapshotMaxAgeMs)
        return std::nullopt;
    return m_snapshot;
}

QString EntryPool::knownVersion()
{
    const auto usable = usableSnapshot();
    return usable && usable->lanesSchemaCurrent ? usable->version : QString();
}

void EntryPool::applySnapshot(const EntryPoolSnapshot& snapshot)
{
    QHash<QString, QList<EntryCandidate>> members;
    for (const auto& [poolId, candidates] : snapshot.pools)
        members.insert(poolId, candidates);
    if (!snapshot.lanes) {
        m_selection.forgetAllLanes();
    } else {
        const QSet<QString>& lanePools = m_selection.lanePools();
        const QList<QString> split(lanePools.begin(), lanePools.end());
        for (const QString& poolId : split) {
            const std::optional<EntryLaneSplit> lanes = m_selection.laneSplitFor(snapshot, poolId);
            if (!lanes || lanes->code) {
                m_selection.forgetPool(poolId);
                continue;
            }
            members.insert(EntryPoolSelection::laneKey(poolId, EntryLaneKind::dedicated), lanes->dedicated);
            members.insert(EntryPoolSelection::laneKey(poolId, EntryLaneKind::public_), lanes->publicLane);
        }
    }
    m_state.apply(members, snapshot.probe);
}

void EntryPool::installSnapshot(EntryPoolSnapshot snapshot, bool reprobeRequested)
{
    if (m_snapshot)
        releaseOffThread(std::exchange(*m_snapshot, std::move(snapshot)));
    else
        m_snapshot = std::move(snapshot);
    applySnapshot(*m_snapshot);
    reprobe(reprobeRequested);
}

void EntryPool::reprobe(bool requested)
{
    if (requested)
        m_state.resetAll(nowMs());
}

void EntryPool::addProbeReport(const EntryProbeReport& report)
{
    m_probeReports.append(report);
    while (m_probeReports.size() > kMaxQueuedReports)
        m_probeReports.removeFirst();
}

// --- cache -------------------------------------------------------------------------------

Future<void> EntryPool::enqueueCacheOp(std::function<QCoro::Task<void>()> operation)
{
    return m_cacheChain.run<void>(std::function<QCoro::Task<void>()>([operation = std::move(operation)] { return runLogged(operation); }));
}

void EntryPool::queueRecordDeletion(std::optional<int> scopeGeneration, std::optional<QString> scope)
{
    enqueueCacheOp([this, scopeGeneration, scope]() -> QCoro::Task<void> {
        // A record of an unusable restore is deleted only for the scope that read it.
        if (scopeGeneration && !isScopeCurrent(*scopeGeneration, scope))
            co_return;
        co_await m_deps.remove(kSnapshotRecord);
    });
}

Future<void> EntryPool::ensureCacheRestored()
{
    checkScope();
    if (m_cacheRestored)
        return Future<void>::ready();
    if (m_restoreInFlight)
        return *m_restoreInFlight;
    const int epoch = m_scopeGeneration;
    const quint64 serial = ++m_restoreSerial;
    Completer<void> done;
    m_restoreInFlight = done.future();
    Future<void> restore = toFuture(restoreCache());
    restore.onReady([this, epoch, serial, done]() mutable {
        if (m_scopeGeneration == epoch) {
            m_cacheRestored = true;
            if (m_restoreSerial == serial)
                m_restoreInFlight.reset();
        }
        done.complete();
    });
    return done.future();
}

QCoro::Task<void> EntryPool::restoreCache()
{
    const int epoch = m_scopeGeneration;
    const std::optional<QString> scope = m_scope;
    try {
        const std::optional<QString> raw = co_await m_deps.read(kSnapshotRecord);
        if (!isScopeCurrent(epoch, scope) || !raw || raw->isEmpty() || utf8Length(*raw) > kMaxRecordUtf8Bytes)
            co_return;
        const std::optional<Json> record = parseJson(raw->toUtf8());
        // A record of another scope belongs to its own account and stays.
        if (!record || !record->is_object())
            co_return;
        const auto recordScope = record->find("scope");
        if (recordScope == record->end() || !recordScope->is_string() || toQString(recordScope->get_ref<const std::string&>()) != *scope)
            co_return;
        std::optional<EntryPoolSnapshot> snapshot;
        const auto body = record->find("snapshot");
        if (body != record->end() && body->is_object())
            snapshot = entryPoolSnapshotFromCache(*body, [this](const QString& code, const std::optional<QString>& pool, bool persist) {
                if (m_deps.recordLane)
                    m_deps.recordLane(code, pool, persist, Json::object());
            });
        if (snapshot && nowMs() - snapshot->fetchedAtMs <= kSnapshotMaxAgeMs) {
            m_snapshot = snapshot;
            if (!snapshot->lanesSchemaCurrent && m_deps.recordLane)
                m_deps.recordLane(QStringLiteral("lanes_cache_pre_schema"), std::nullopt, true, Json::object());
            applySnapshot(*snapshot);
            log(QStringLiteral("restored %1 pools / %2 hosts from cache").arg(snapshot->pools.size()).arg(snapshot->hosts.size()));
            co_return;
        }
        queueRecordDeletion(epoch, scope);
        if (snapshot)
            log(QStringLiteral("cached candidate set expired (older than 7d) — discarded"));
    } catch (...) {
        log(QStringLiteral("cache restore failed: ") + redactedErrorText(std::current_exception()));
    }
}

Future<void> EntryPool::clearOnLogout()
{
    m_selection.forgetAllLanes();
    if (m_deps.clearLanes)
        m_deps.clearLanes();
    resetState();
    m_triggers.forgetHints();
    m_triggers.onAppPaused();
    return enqueueCacheOp([this]() -> QCoro::Task<void> {
        try {
            const Future<void> removed = m_deps.remove(kSnapshotRecord);
            co_await removed;
        } catch (...) {
            log(QStringLiteral("cache clear failed: ") + redactedErrorText(std::current_exception()));
        }
    });
}
