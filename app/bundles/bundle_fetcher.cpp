#include "app/bundles/bundle_fetcher.h"

#include "app/api/query_client.h"
#include "app/bundles/bundle_runtime.h"
#include "app/bundles/confirmed_journal_store.h"
#include "app/log/log_text.h"
#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/storage/process_preferences.h"

#include <QMetaObject>

#include <algorithm>
#include <random>

namespace {

const QString kFetchOperation = QStringLiteral("user.bundle_runtime_fetch");
const QString kCursorsKey = QStringLiteral("bundle_runtime_since_sequence_v1");
const QString kSinceSeqKey = QStringLiteral("bundle_runtime_since_seq");
const QString kKillSwitch = QStringLiteral("kill_switch");

QString bundleFetcherErrorText(const std::exception_ptr& error)
{
    return describeException(error);
}

QCoro::Task<Json> processQuery(QString operation, Json params)
{
    co_return co_await QueryClient::instance().query(std::move(operation), std::move(params));
}

} // namespace

BundleFetcher::BundleFetcher(Neighbours neighbours, QObject* parent)
    : m_n(std::move(neighbours))
{
    setParent(parent);
    if (!m_n.clock)
        m_n.clock = &Clock::instance();
    if (!m_n.draw) {
        auto engine = std::make_shared<std::mt19937_64>(std::random_device {}());
        m_n.draw = [engine](qint64 bound) { return std::uniform_int_distribution<qint64>(0, bound)(*engine); };
    }
}

BundleFetcher& BundleFetcher::instance()
{
    static BundleFetcher* fetcher = [] {
        Neighbours n;
        n.runtime = &BundleRuntime::instance();
        n.probe = BundleCapabilityProbe::forProcess();
        n.journal = &ConfirmedJournalStore::instance();
        n.query = [](QString operation, Json params) { return toFuture(processQuery(std::move(operation), std::move(params))); };
        n.preferences = ProcessPreferences::source();
        return new BundleFetcher(std::move(n)); // lives until exit, like every service
    }();
    return *fetcher;
}

qint64 BundleFetcher::nowSeconds() const
{
    return m_n.clock->wallNow().toSecsSinceEpoch();
}

Duration BundleFetcher::retryCeiling(int failures)
{
    const int n = std::max(1, failures);
    const qint64 seconds = n >= 7 ? 3600 : std::min<qint64>(3600, qint64(60) << (n - 1));
    return Duration(seconds * 1000);
}

// --- Account scope ---------------------------------------------------------------------

QString BundleFetcher::scopeDigestOf(const QString& airportId, const QString& accountHash)
{
    return Crypto::hex(Crypto::sha256(airportId.trimmed().toUtf8() + QByteArray(1, '\0') + accountHash.trimmed().toUtf8()));
}

bool BundleFetcher::bindAccountScope(const QString& accountHash, const QString& airportId)
{
    const QString hash = accountHash.trimmed();
    const QString airport = airportId.trimmed();
    if (hash.isEmpty() || airport.isEmpty()) {
        resetScope();
        return false;
    }
    const QString digest = scopeDigestOf(airport, hash);
    if (m_scopeDigest == digest)
        return true;
    m_n.runtime->releaseHeldKillSwitch();
    ++m_generation;
    m_scopeDigest = digest;
    m_accountHash = hash;
    m_airportId = airport;
    m_sinceSeq = 0;
    m_sinceSequence.clear();
    m_confirmed.clear();
    m_killSwitchResyncPending = false;
    return true;
}

void BundleFetcher::resetScope()
{
    m_n.runtime->releaseHeldKillSwitch();
    ++m_generation;
    m_scopeDigest.reset();
    m_accountHash.reset();
    m_airportId.reset();
    m_sinceSeq = 0;
    m_sinceSequence.clear();
    m_confirmed.clear();
    m_killSwitchResyncPending = false;
}

QCoro::Task<void> BundleFetcher::restoreCursor()
{
    const qint64 g = m_generation;
    const std::optional<QString> digest = m_scopeDigest;
    if (!digest) {
        appLog(QStringLiteral("[BundleFetcher] cursor restore skipped: authenticated scope missing"));
        co_return;
    }
    try {
        const std::optional<QList<Json>> journal = m_n.journal->read(*digest);
        if (m_generation != g)
            co_return;
        if (journal) {
            m_confirmed.clear();
            const qint64 now = nowSeconds();
            for (const Json& envelope : *journal) {
                if (!BundleEnvelope::isCurrent(envelope, now))
                    continue;
                m_confirmed.append(envelope);
                if (BundleEnvelope::isEngagedKillSwitch(envelope))
                    m_n.runtime->applyKillSwitchEnvelope(envelope);
            }
        }
        const Future<std::shared_ptr<PreferencesStore>> opening = m_n.preferences();
        const std::shared_ptr<PreferencesStore> prefs = co_await opening;
        if (m_generation != g || m_scopeDigest != digest) {
            appLog(QStringLiteral("[BundleFetcher] discarded cursor restore from superseded auth scope"));
            co_return;
        }
        const std::optional<QString> stored = prefs->getString(kCursorsKey + QLatin1Char('.') + *digest);
        if (stored && !stored->isEmpty()) {
            const std::optional<Json> doc = parseJson(stored->toUtf8());
            if (doc && doc->is_object()) {
                for (const auto& [key, value] : doc->items()) {
                    const QString kind = toQString(key).trimmed();
                    const std::optional<qint64> n = bundleInteger(value);
                    if (kind.isEmpty() || !n || *n < 0)
                        continue;
                    m_sinceSequence[kind] = std::max(m_sinceSequence.value(kind, 0), *n);
                }
                if (!m_sinceSequence.isEmpty())
                    m_sinceSeq = *std::min_element(m_sinceSequence.cbegin(), m_sinceSequence.cend());
            }
        }
        if (m_sinceSequence.isEmpty()) {
            const qint64 global = prefs->getInt(kSinceSeqKey + QLatin1Char('.') + *digest).value_or(0);
            if (global < 0)
                appLog(QStringLiteral("[BundleFetcher] restoreSinceSeq rejected negative value=") + num(global));
            else
                m_sinceSeq = global;
        }
        if (!journal) {
            m_killSwitchResyncPending = m_sinceSequence.value(kKillSwitch, 0) > 0;
            const bool anyAbove = std::any_of(m_sinceSequence.cbegin(), m_sinceSequence.cend(), [](qint64 v) { return v > 0; });
            if (m_sinceSeq >= 1 || anyAbove) {
                m_sinceSeq = 0;
                m_sinceSequence.clear();
            }
            co_return;
        }
        const QStringList kinds = m_n.probe->supportedPayloadKinds().value_or(QStringList());
        for (const QString& kind : kinds) {
            const bool held
                = std::any_of(m_confirmed.cbegin(), m_confirmed.cend(), [&kind](const Json& e) { return BundleEnvelope::kind(e) == kind; });
            if (held)
                continue;
            if (kind == kKillSwitch && m_sinceSequence.value(kind, 0) > 0)
                m_killSwitchResyncPending = true;
            m_sinceSequence[kind] = 0;
        }
        m_sinceSeq = 0;
    } catch (...) {
        m_sinceSeq = 0;
        m_sinceSequence.clear();
        m_killSwitchResyncPending = m_n.runtime->isEngaged();
        appLog(QStringLiteral("[BundleFetcher] restore persisted sinceSeq failed: ") + bundleFetcherErrorText(std::current_exception()));
    }
}

QCoro::Task<void> BundleFetcher::persistCursor(
    BundleFetchReply reply, qint64 g, QStringList kinds, QString reason, BundleCursors requested, BundleCursors held)
{
    if (m_generation != g)
        co_return;
    try {
        const AdvancedCursors next = advanceCursors(reply, kinds, requested, held, m_sinceSequence, m_sinceSeq);
        m_sinceSequence = next.sinceSequence;
        m_sinceSeq = next.sinceSeq;
        const qint64 generation = m_generation;
        const std::optional<QString> digest = m_scopeDigest;
        Json cursors = Json::object();
        for (auto it = m_sinceSequence.cbegin(); it != m_sinceSequence.cend(); ++it)
            cursors[it.key().toStdString()] = it.value();
        const qint64 global = m_sinceSeq;
        const Future<std::shared_ptr<PreferencesStore>> opening = m_n.preferences();
        const std::shared_ptr<PreferencesStore> prefs = co_await opening;
        if (m_generation != generation) {
            appLog(QStringLiteral("[BundleFetcher] discarded cursor persist from superseded scope"));
            co_return;
        }
        if (!digest)
            co_return;
        const Future<bool> first = prefs->setString(kCursorsKey + QLatin1Char('.') + *digest, compactJsonText(cursors));
        const Future<bool> second = prefs->setInt(kSinceSeqKey + QLatin1Char('.') + *digest, global);
        co_await first;
        co_await second;
    } catch (...) {
        appLog(QStringLiteral("[BundleFetcher] persist sinceSeq failed reason=") + reason + QStringLiteral(": ")
            + bundleFetcherErrorText(std::current_exception()));
    }
}

// --- Loop ------------------------------------------------------------------------------

void BundleFetcher::start(bool immediate)
{
    if (m_running) {
        appLog(QStringLiteral("[BundleFetcher] start ignored: already running"));
        return;
    }
    const std::optional<QStringList> kinds = m_n.probe->supportedPayloadKinds();
    if (!kinds) {
        appLog(QStringLiteral("[BundleFetcher] start skipped: kernel does not advertise bundle_runtime capability (pre-v1.5 core)"));
        return;
    }
    m_running = true;
    armPeriodic();
    appLog(QStringLiteral("[BundleFetcher] started: interval=300s supported_kinds=") + num(kinds->size()) + QStringLiteral(" since_seq=")
        + num(m_sinceSeq));
    if (immediate)
        QMetaObject::invokeMethod(
            this, [this] { spawn(tick(), QStringLiteral("bundle fetch")); }, Qt::QueuedConnection);
}

void BundleFetcher::stop()
{
    if (!m_running)
        return;
    m_running = false;
    m_timer.cancel();
    m_timer = TimerHandle();
    m_consecutiveFailures = 0;
    appLog(QStringLiteral("[BundleFetcher] stopped: attempts=") + num(m_attempts) + QStringLiteral(" success=") + num(m_successes)
        + QStringLiteral(" fail=") + num(m_failures) + QStringLiteral(" staged=") + num(m_staged) + QStringLiteral(" activations=")
        + num(m_activationsAttempted));
}

void BundleFetcher::armPeriodic()
{
    if (!m_running)
        return;
    m_timer.cancel();
    m_timer = m_n.clock->periodic(kInterval, this, [this] { spawn(tick(), QStringLiteral("bundle fetch")); });
}

Future<void> BundleFetcher::tick()
{
    if (m_inFlight && !m_inFlight->isReady())
        return *m_inFlight;
    const Future<void> running = toFuture(cycle());
    if (running.isReady())
        return running;
    m_inFlight = running;
    running.onReady(this, [this, running] {
        if (m_inFlight && m_inFlight->sameAs(running))
            m_inFlight.reset();
    });
    return running;
}

QCoro::Task<bool> BundleFetcher::kick()
{
    if (!m_scopeDigest)
        co_return false;
    start(true);
    const Future<void> cycleDone = tick();
    co_await cycleDone;
    co_return true;
}

QCoro::Task<void> BundleFetcher::cycle()
{
    auto body = cycleBody();
    co_await std::move(body);
    // Whatever the outcome, a running loop keeps a timer armed, so it never stalls silently.
    if (m_running && !m_timer.isActive())
        armPeriodic();
}

QCoro::Task<BundleFetchReply> BundleFetcher::fetch(QStringList kinds, BundleCursors requested)
{
    Json params = Json::object();
    params["since_seq"] = m_sinceSeq;
    Json kindList = Json::array();
    for (const QString& kind : kinds)
        kindList.push_back(toJson(kind));
    params["payload_kinds"] = kindList;
    if (!requested.isEmpty()) {
        Json cursors = Json::object();
        for (auto it = requested.cbegin(); it != requested.cend(); ++it)
            cursors[it.key().toStdString()] = it.value();
        params["since_sequence"] = cursors;
    }
    if (const std::optional<QString> channel = m_n.probe->buildChannel(); channel && !channel->isEmpty())
        params["build_channel"] = toJson(*channel);
    if (const std::optional<Json> report = m_n.probe->kernelReport(); report && !report->empty())
        params["bundle_runtime"] = *report;
    const qint64 sent = m_sinceSeq;
    const Future<Json> reply = m_n.query(kFetchOperation, std::move(params));
    const Json result = co_await reply;
    co_return BundleFetchReply::fromJson(result, sent);
}

QCoro::Task<void> BundleFetcher::cycleBody()
{
    if (!m_running)
        co_return;
    ++m_attempts;
    const qint64 g = m_generation;
    const std::optional<QStringList> supported = m_n.probe->supportedPayloadKinds();
    if (!supported) {
        appLog(QStringLiteral("[BundleFetcher] tick skipped: capability disappeared"));
        co_return;
    }
    const QStringList kinds = *supported;
    BundleCursors requested = requestedCursors(kinds, m_sinceSequence, m_sinceSeq);
    if (!kinds.isEmpty())
        m_sinceSeq = minimumCursor(requested, kinds);

    BundleFetchReply reply;
    std::exception_ptr failure;
    try {
        auto fetching = fetch(kinds, requested);
        reply = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        ++m_failures;
        ++m_consecutiveFailures;
        const Duration ceiling = retryCeiling(m_consecutiveFailures);
        const qint64 delayMicros = ceiling.count() < 1 ? 0 : m_n.draw(ceiling.count() * 1000);
        const Duration delay(delayMicros / 1000);
        appLog(QStringLiteral("[BundleFetcher] fetch failed (attempt ") + num(m_attempts) + QStringLiteral(", consecutive=")
            + num(m_consecutiveFailures) + QStringLiteral("): ") + bundleFetcherErrorText(failure) + QStringLiteral("; next retry in ")
            + num(delayMicros / 1000000) + QStringLiteral("s (full-jitter ceiling=") + num(ceiling.count() / 1000) + QStringLiteral("s)"));
        if (m_running) {
            m_timer.cancel();
            m_timer = m_n.clock->singleShot(delay, this, [this] {
                if (m_running)
                    spawn(tick(), QStringLiteral("bundle fetch retry"));
            });
        }
        co_return;
    }
    if (m_generation != g || !m_running) {
        appLog(QStringLiteral("[BundleFetcher] discarded response from superseded auth scope"));
        co_return;
    }
    if (m_n.runtime->bundleRuntimeRunning()) {
        auto journalling = journalKernelPolicy();
        co_await std::move(journalling);
    }
    auto clearing = applyRemoteClear(reply, g);
    if (!co_await std::move(clearing)) {
        armPeriodic();
        co_return;
    }
    ++m_successes;
    m_consecutiveFailures = 0;
    if (reply.envelopes.isEmpty()) {
        auto empty = emptyReplyStep(reply, g, kinds, requested);
        co_await std::move(empty);
        armPeriodic();
        co_return;
    }

    Json list = Json::array();
    for (const Json& envelope : reply.envelopes)
        list.push_back(envelope);
    qint64 staged = 0;
    try {
        auto loading = m_n.runtime->loadMany(compactJsonText(list));
        staged = co_await std::move(loading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        appLog(QStringLiteral("[BundleFetcher] loadMany threw (envelope_count=") + num(reply.envelopes.size()) + QStringLiteral("): ")
            + bundleFetcherErrorText(failure));
        armPeriodic();
        co_return;
    }
    if (m_generation != g || !m_running) {
        appLog(QStringLiteral("[BundleFetcher] discarded staged batch from superseded auth scope"));
        co_return;
    }
    if (staged < 0) {
        appLog(QStringLiteral("[BundleFetcher] loadMany rejected: rc=") + num(staged) + QStringLiteral(" envelopes=")
            + num(reply.envelopes.size()));
        armPeriodic();
        co_return;
    }
    m_staged += staged;

    // Activation pass.
    QSet<QString> held;
    BundleCursors heldCursors;
    BundleCursors advanced = requested;
    QMap<QString, QList<Json>> confirmedByKind;
    const auto hold = [&](const QString& kind) {
        held.insert(kind);
        heldCursors[kind] = advanced.contains(kind) ? advanced.value(kind) : requested.value(kind, 0);
    };
    for (const Json& envelope : reply.envelopes) {
        if (m_generation != g || !m_running) {
            appLog(QStringLiteral("[BundleFetcher] stopped activation after auth scope changed"));
            co_return;
        }
        const std::optional<QString> kind = BundleEnvelope::kind(envelope);
        if (!kind || !requested.contains(*kind)) {
            for (auto it = requested.cbegin(); it != requested.cend(); ++it) {
                held.insert(it.key());
                heldCursors[it.key()] = it.value();
            }
            appLog(QStringLiteral("[BundleFetcher] malformed payload_kind; holding all requested cursors"));
            continue;
        }
        if (held.contains(*kind))
            continue;
        const std::optional<qint64> sequence = BundleEnvelope::sequence(envelope);
        if (!sequence) {
            hold(*kind);
            appLog(QStringLiteral("[BundleFetcher] malformed sequence payload_kind=") + *kind);
            continue;
        }
        const std::optional<QString> id = BundleEnvelope::bundleId(envelope);
        if (!id || id->isEmpty()) {
            hold(*kind);
            appLog(QStringLiteral("[BundleFetcher] missing bundle_id payload_kind=") + *kind);
            continue;
        }
        ++m_activationsAttempted;
        qint64 rc = 0;
        try {
            auto activating = m_n.runtime->activate(*id);
            rc = co_await std::move(activating);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            hold(*kind);
            appLog(
                QStringLiteral("[BundleFetcher] activate threw bundle_id=") + *id + QStringLiteral(": ") + bundleFetcherErrorText(failure));
            failure = nullptr;
            continue;
        }
        if (rc != 0) {
            hold(*kind);
            appLog(QStringLiteral("[BundleFetcher] activate rc=") + num(rc) + QStringLiteral(" bundle_id=") + *id);
            continue;
        }
        ++m_activationsSucceeded;
        if (BundleEnvelope::isCurrent(envelope, nowSeconds()))
            confirmedByKind[*kind].append(envelope);
        if (*kind == kKillSwitch) {
            auto journalling = journalKernelPolicy();
            co_await std::move(journalling);
        }
        advanced[*kind] = std::max(advanced.value(*kind, 0), *sequence);
    }

    // Journal merge.
    QSet<QString> replaced;
    for (const Json& envelope : reply.envelopes) {
        const std::optional<QString> kind = BundleEnvelope::kind(envelope);
        if (kind && *kind != kKillSwitch && !reply.skipped.contains(*kind))
            replaced.insert(*kind);
    }
    for (auto it = reply.nextSinceSequence.cbegin(); it != reply.nextSinceSequence.cend(); ++it)
        if (requested.contains(it.key()) && it.key() != kKillSwitch && !reply.skipped.contains(it.key()))
            replaced.insert(it.key());
    if (!confirmedByKind.value(kKillSwitch).isEmpty())
        replaced.insert(kKillSwitch);
    QList<Json> next;
    for (const Json& entry : m_confirmed) {
        const QString kind = BundleEnvelope::kind(entry).value_or(QString());
        if (!(replaced.contains(kind) && !held.contains(kind)))
            next.append(entry);
    }
    for (const QString& kind : replaced)
        if (!held.contains(kind))
            next.append(confirmedByKind.value(kind));
    // A held kind keeps its entries and gains what did activate before the failure, as does a
    // skipped kind: by bundle identifier.
    QSet<QString> upserted = reply.skipped;
    for (const QString& kind : replaced)
        if (held.contains(kind))
            upserted.insert(kind);
    for (const QString& kind : upserted) {
        for (const Json& envelope : confirmedByKind.value(kind)) {
            const std::optional<QString> id = BundleEnvelope::bundleId(envelope);
            next.erase(std::remove_if(next.begin(), next.end(),
                           [&](const Json& e) { return BundleEnvelope::kind(e) == kind && BundleEnvelope::bundleId(e) == id; }),
                next.end());
            next.append(envelope);
        }
    }
    std::stable_sort(next.begin(), next.end(), [](const Json& a, const Json& b) {
        const bool aKill = BundleEnvelope::kind(a) == kKillSwitch;
        const bool bKill = BundleEnvelope::kind(b) == kKillSwitch;
        if (aKill != bKill)
            return !aKill;
        return BundleEnvelope::sortSequence(a) < BundleEnvelope::sortSequence(b);
    });
    while (next.size() > ConfirmedJournalStore::kMaxEnvelopes)
        next.removeFirst();
    if (m_generation != g)
        co_return;
    m_confirmed = next;
    if (m_scopeDigest && !writeJournal(m_confirmed, QStringLiteral("[BundleFetcher] confirmed journal write failed: "))) {
        for (const QString& kind : replaced) {
            m_sinceSequence[kind] = 0;
            requested[kind] = 0;
            heldCursors[kind] = 0;
        }
        m_sinceSeq = 0;
    }
    auto persisting = persistCursor(reply, g, kinds, QStringLiteral("load_activate_complete"), requested, heldCursors);
    co_await std::move(persisting);
    if (held.isEmpty())
        m_killSwitchResyncPending = false;
    armPeriodic();
    appLog(QStringLiteral("[BundleFetcher] cycle complete: staged=") + num(staged) + QStringLiteral(" activations_succeeded=")
        + num(m_activationsSucceeded) + QLatin1Char('/') + num(m_activationsAttempted) + QStringLiteral(" next_since_seq=")
        + num(m_sinceSeq));
}

QCoro::Task<void> BundleFetcher::emptyReplyStep(BundleFetchReply reply, qint64 g, QStringList kinds, BundleCursors requested)
{
    if (m_killSwitchResyncPending && !reply.killSwitchState)
        co_return;
    m_killSwitchResyncPending = false;
    QSet<QString> emptied;
    for (auto it = reply.nextSinceSequence.cbegin(); it != reply.nextSinceSequence.cend(); ++it)
        if (requested.contains(it.key()) && it.key() != kKillSwitch && !reply.skipped.contains(it.key()))
            emptied.insert(it.key());
    if (!emptied.isEmpty()) {
        m_confirmed.erase(std::remove_if(m_confirmed.begin(), m_confirmed.end(),
                              [&](const Json& e) { return emptied.contains(BundleEnvelope::kind(e).value_or(QString())); }),
            m_confirmed.end());
        if (m_scopeDigest)
            writeJournal(m_confirmed, QStringLiteral("[BundleFetcher] empty snapshot journal write failed: "));
    }
    auto persisting = persistCursor(reply, g, kinds, QStringLiteral("empty_fetch"), requested, {});
    co_await std::move(persisting);
}

bool BundleFetcher::writeJournal(const QList<Json>& envelopes, const QString& failurePrefix)
{
    if (!m_scopeDigest)
        return false;
    try {
        m_n.journal->write(*m_scopeDigest, envelopes);
        return true;
    } catch (...) {
        appLog(failurePrefix + bundleFetcherErrorText(std::current_exception()));
        return false;
    }
}
