#include "app/egress/entry_pool_refresh.h"

#include "app/egress/entry_page_fetch.h"
#include "app/egress/entry_pool.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/runtime/json_readers.h"
#include "app/runtime/settled.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"

#include <QRegularExpression>

namespace {

constexpr Duration kNetworkRecheckLimit { 15000 };
constexpr qint64 kMaxCacheRecordBytes = 1048576;
const QString kEntryPoolRefreshSnapshotRecord = QStringLiteral("entry_pool_snapshot");

EntryRefreshOutcome supersededOutcome()
{
    EntryRefreshOutcome outcome;
    outcome.superseded = true;
    return outcome;
}

EntryRefreshOutcome failedOutcome()
{
    EntryRefreshOutcome outcome;
    outcome.failed = true;
    return outcome;
}

QString errorText(const std::exception_ptr& error)
{
    return redactedErrorText(error);
}

struct LaneRecord {
    QString code;
    std::optional<QString> pool;
    bool persist = false;
};

// What the worker makes of a fetched set: the snapshot, and the lane diagnostics the parse
// found, which the pool records on the main thread.
struct ParsedSet {
    std::optional<EntryPoolSnapshot> snapshot;
    std::vector<LaneRecord> lanes;
};

struct EncodedRecord {
    QString text;
    qint64 utf8Bytes = 0;
};

} // namespace

EntryPoolRefresh::EntryPoolRefresh(EntryPool& pool)
    : m_pool(pool)
{
}

EntryNetworkRequest EntryPoolRefresh::newRequest(bool recheck)
{
    return EntryNetworkRequest { entryRequestId(m_pool.clock().wallNowMicros(), ++m_requestCounter), m_tunnelActive, recheck };
}

EntryPoolRefresh::Captured EntryPoolRefresh::capture() const
{
    return Captured { m_pool.scopeGeneration(), m_networkGeneration, m_recheckSequence, m_pool.scope() };
}

void EntryPoolRefresh::onVersionHeader(const QString& version)
{
    if (version == m_pool.knownVersion())
        return;
    spawn(recheck(QStringLiteral("version-header")), QStringLiteral("entry pool version recheck"));
}

Future<void> EntryPoolRefresh::recheckForSubscription()
{
    Future<bool> running = recheck(QStringLiteral("subscription"));
    Completer<void> done;
    running.onReady([done]() mutable { done.complete(); });
    return done.future();
}

Future<bool> EntryPoolRefresh::recheck(const QString& reason)
{
    return toFuture(recheckTask(reason));
}

QCoro::Task<bool> EntryPoolRefresh::recheckTask(QString reason)
{
    m_pool.checkScope();
    if (m_inFlightRecheck) {
        const Future<EntryNetworkRecheckResult> running = m_inFlightRecheck->result;
        co_await settled(running);
        co_return false;
    }
    if (m_inFlightRefresh && m_inFlightRefresh->networkGeneration == m_networkGeneration) {
        const Future<EntryRefreshOutcome> running = m_inFlightRefresh->outcome;
        if (reason != QLatin1String("subscription")) {
            co_await settled(running);
            co_return !running.hasError() && running.result().updated;
        }
        // A subscription change may bring another set: ask again once the running one ends.
        co_await settled(running);
        const bool changed = co_await recheck(reason);
        co_return changed;
    }
    const EntryNetworkRequest request = newRequest(false);
    ++m_recheckSequence;
    const Captured captured = capture();
    const bool forceFull = reason == QLatin1String("subscription") || reason == QLatin1String("network-change");
    const quint64 serial = ++m_flightSerial;
    Future<EntryRefreshOutcome> outcome = toFuture(refresh(captured, forceFull, reason, request, false));
    m_inFlightRefresh = InFlightRefresh { outcome, captured.networkGeneration, serial };
    outcome.onReady([this, serial] {
        if (m_inFlightRefresh && m_inFlightRefresh->serial == serial)
            m_inFlightRefresh.reset();
    });
    co_await settled(outcome);
    co_return !outcome.hasError() && outcome.result().updated;
}

Future<EntryNetworkRecheckResult> EntryPoolRefresh::networkRecheck(bool manual, std::optional<bool> tunnelActive)
{
    m_pool.checkScope();
    if (tunnelActive)
        setTunnelActive(*tunnelActive);
    if (m_inFlightRecheck) {
        if (manual && !m_inFlightRecheck->manual) {
            dropRecheck();
        } else {
            return m_inFlightRecheck->result;
        }
    }
    const EntryNetworkRequest request = newRequest(true);
    ++m_recheckSequence;
    const Captured captured = capture();
    if (manual) {
        setBusy(true);
        setOutcome(std::nullopt);
    }
    const quint64 serial = ++m_flightSerial;
    Future<EntryNetworkRecheckResult> result = toFuture(networkRecheckTask(manual, request, captured, serial));
    if (!result.isReady())
        m_inFlightRecheck = InFlightRecheck { result, manual, serial };
    return result;
}

QCoro::Task<EntryNetworkRecheckResult> EntryPoolRefresh::networkRecheckTask(
    bool manual, EntryNetworkRequest request, Captured captured, quint64 serial)
{
    Future<EntryRefreshOutcome> running = withTimeout(
        toFuture(refresh(captured, true, QStringLiteral("network-recheck"), request, !manual)), kNetworkRecheckLimit, m_pool.clock());
    co_await settled(running);
    EntryRefreshOutcome outcome;
    if (running.hasError()) {
        if (isCurrent(captured)) {
            // The late reply must not count.
            ++m_recheckSequence;
            captured.recheckSequence = m_recheckSequence;
        }
        outcome.failed = true;
    } else {
        outcome = running.result();
    }
    const EntryNetworkRecheckResult result = recheckOutcomeOf(outcome, request);
    const bool stillOurs = isCurrent(captured);
    if (manual && stillOurs)
        setOutcome(result);
    if (m_inFlightRecheck && m_inFlightRecheck->serial == serial) {
        m_inFlightRecheck.reset();
        if (manual && stillOurs)
            setBusy(false);
    }
    co_return result;
}

EntryNetworkRecheckResult EntryPoolRefresh::recheckOutcomeOf(const EntryRefreshOutcome& outcome, const EntryNetworkRequest& request) const
{
    using S = EntryNetworkRecheckStatus;
    if (outcome.superseded)
        return { S::failed, QStringLiteral("superseded"), std::nullopt };
    if (outcome.failed)
        return { S::failed, outcome.network && outcome.network->reason ? outcome.network->reason : QStringLiteral("observation_failed"),
            outcome.network };
    if (!outcome.networkSupported)
        return { S::unsupported, QStringLiteral("unsupported"), std::nullopt };
    if (outcome.network && outcome.network->isUsableFor(request))
        return { outcome.updated ? S::updated : S::stillSuitable, std::nullopt, outcome.network };
    const bool retained = outcome.network && outcome.network->observation == EntryNetworkObservation::retained;
    const QString fallback = retained ? QStringLiteral("retained") : QStringLiteral("observation_failed");
    return { S::failed, outcome.network && outcome.network->reason ? *outcome.network->reason : fallback, outcome.network };
}

void EntryPoolRefresh::setTunnelActive(bool active)
{
    if (active == m_tunnelActive)
        return;
    m_tunnelActive = active;
    ++m_recheckSequence;
    if (m_inFlightRefresh)
        m_inFlightRefresh->networkGeneration.reset();
    m_inFlightRecheck.reset();
    setBusy(false);
}

bool EntryPoolRefresh::isRefreshCurrent(
    int scopeGeneration, int networkGeneration, int recheckSequence, const std::optional<QString>& scope)
{
    return m_pool.isScopeCurrent(scopeGeneration, scope) && m_networkGeneration == networkGeneration
        && m_recheckSequence == recheckSequence;
}

void EntryPoolRefresh::reset()
{
    m_pageCache.clear();
    ++m_recheckSequence;
    ++m_networkGeneration;
    m_inFlightRefresh.reset();
    m_inFlightRecheck.reset();
    setBusy(false);
    setOutcome(std::nullopt);
}

void EntryPoolRefresh::networkChanged()
{
    ++m_networkGeneration;
    ++m_recheckSequence;
    if (m_inFlightRefresh)
        m_inFlightRefresh->networkGeneration.reset();
    m_inFlightRecheck.reset();
    setBusy(false);
}

void EntryPoolRefresh::dropRecheck()
{
    ++m_recheckSequence;
    m_inFlightRecheck.reset();
    setBusy(false);
}

void EntryPoolRefresh::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    m_pool.notify();
}

void EntryPoolRefresh::setOutcome(std::optional<EntryNetworkRecheckResult> outcome)
{
    if (!m_outcome && !outcome)
        return;
    m_outcome = std::move(outcome);
    m_pool.notify();
}

QCoro::Task<EntryRefreshOutcome> EntryPoolRefresh::refresh(
    Captured captured, bool forceFull, QString reason, EntryNetworkRequest request, bool preflightFillAllowed)
{
    const Future<void> restored = m_pool.ensureCacheRestored();
    co_await restored;
    if (!isCurrent(captured))
        co_return supersededOutcome();
    const Future<void> reported = toFuture(reportProbesTask(true));
    co_await settled(reported);
    if (!isCurrent(captured))
        co_return supersededOutcome();

    const bool paged = m_pool.poolEnabled(QStringLiteral("entry.pool.page"));
    Json document;
    std::optional<EntryPageCache> newPageCache;
    std::exception_ptr failure;
    try {
        if (paged) {
            EntryPageFetchInputs in;
            in.pageCache = &m_pageCache;
            in.forceFull = forceFull;
            in.stillCurrent = [this, captured] { return isCurrent(captured) && m_pool.poolEnabled(QStringLiteral("entry.pool.page")); };
            in.request = request;
            in.queryPage = [this](const Json& params) { return m_pool.dependencies().query(QStringLiteral("entry.pool.page"), params); };
            in.recordLane = [this](const QString& code, const std::optional<QString>& pool) {
                if (m_pool.dependencies().recordLane)
                    m_pool.dependencies().recordLane(code, pool, true, Json::object());
            };
            EntryPagedFetch fetched = co_await fetchPages(std::move(in));
            document = std::move(fetched.document);
            newPageCache = std::move(fetched.pageCache);
        } else {
            Json params = Json::object();
            params["known_version"] = ::toJson(forceFull ? QString() : m_pool.knownVersion());
            params["network_context"] = request.toJson();
            Future<Json> replied = m_pool.dependencies().query(QStringLiteral("entry.pool"), params);
            document = co_await replied;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!isCurrent(captured))
            co_return supersededOutcome();
        m_pool.log(QStringLiteral("refresh(") + reason + QStringLiteral(") failed: ") + errorText(failure));
        co_return failedOutcome();
    }
    if (!isCurrent(captured))
        co_return supersededOutcome();
    if (newPageCache)
        m_pool.releaseOffThread(std::exchange(m_pageCache, std::move(*newPageCache)));

    EntryRefreshOutcome outcome;
    outcome.networkSupported = hasEntryNetworkSection(document);
    outcome.network = parseEntryNetworkReply(document);
    if (outcome.networkSupported && !(outcome.network && outcome.network->isComplete() && outcome.network->matchesRequest(request))) {
        outcome.failed = true;
        co_return outcome;
    }
    const bool usable = outcome.network && outcome.network->isUsableFor(request);
    std::optional<QString> prior;
    if (request.recheck && !usable) {
        const bool fill = preflightFillAllowed && !request.tunnelActive && outcome.network
            && (!m_pool.snapshot() || !m_pool.snapshot()->lanesSchemaCurrent);
        if (!fill) {
            outcome.failed = outcome.networkSupported;
            co_return outcome;
        }
        prior = m_pool.snapshot() ? QStringLiteral("pre_schema") : QStringLiteral("empty");
    }
    const Json* unchanged = jsonEntry(document, "unchanged");
    const bool isUnchanged = unchanged && unchanged->is_boolean() && unchanged->get<bool>();
    if (request.recheck && isUnchanged) {
        outcome.failed = true;
        co_return outcome;
    }
    if (usable && outcome.network->hasShowableHint()) {
        co_await m_pool.triggers().restoreHintDismissals(captured.scopeGeneration, captured.scope);
        if (!isCurrent(captured))
            co_return supersededOutcome();
    }
    const Json* reprobeFlag = jsonEntry(document, "reprobe");
    const bool reprobeRequested = reprobeFlag && reprobeFlag->is_boolean() && reprobeFlag->get<bool>();
    if (isUnchanged) {
        const Json* version = jsonEntry(document, "version");
        if (m_pool.snapshot() && m_pool.snapshot()->lanesSchemaCurrent && version
            && QString::fromStdString(jsonTextForm(*version)).trimmed() == m_pool.snapshot()->version) {
            EntryPoolSnapshot copy = *m_pool.snapshot();
            if (const Json* probe = jsonEntry(document, "probe"))
                if (const auto policy = EntryFailbackPolicy::fromJson(*probe))
                    copy.probe = *policy;
            copy.fetchedAtMs = m_pool.nowMs();
            m_pool.installSnapshot(std::move(copy), reprobeRequested);
            if (!prior)
                m_pool.triggers().updateNetworkHint(outcome.network, request);
            persistSnapshot(captured);
            co_return outcome;
        }
        outcome.failed = true;
        co_return outcome;
    }
    EntryPoolParseOptions options;
    options.largeLimits = paged;
    const Json* lanesRejected = jsonEntry(document, "lanes_rejected");
    options.lanesRejected = paged && lanesRejected && lanesRejected->is_boolean() && lanesRejected->get<bool>();
    // The whole set is parsed on a worker, which takes the document and frees it there.
    const Future<std::shared_ptr<ParsedSet>> parsing
        = m_pool.workers().call([document = std::make_shared<Json>(std::move(document)), fetchedAt = m_pool.nowMs(), options] {
              auto out = std::make_shared<ParsedSet>();
              const Json handed = std::move(*document);
              out->snapshot = parseEntryPoolSnapshot(
                  handed, fetchedAt, options, [&out](const QString& code, const std::optional<QString>& pool, bool persist) {
                      out->lanes.push_back(LaneRecord { code, pool, persist });
                  });
              return out;
          });
    const std::shared_ptr<ParsedSet> parsedSet = co_await parsing;
    if (!isCurrent(captured))
        co_return supersededOutcome();
    if (m_pool.dependencies().recordLane)
        for (const LaneRecord& lane : parsedSet->lanes)
            m_pool.dependencies().recordLane(lane.code, lane.pool, lane.persist, Json::object());
    std::optional<EntryPoolSnapshot>& parsed = parsedSet->snapshot;
    if (!parsed || (request.recheck && parsed->truncated)) {
        if (m_pool.dependencies().journal)
            m_pool.dependencies().journal(
                QStringLiteral("entry-pool"), QStringLiteral("unparseable entry.pool payload (reason=") + reason + QLatin1Char(')'));
        outcome.failed = true;
        co_return outcome;
    }
    outcome.updated = !m_pool.snapshot() || m_pool.snapshot()->version != parsed->version;
    m_pool.installSnapshot(std::move(*parsed), reprobeRequested);
    m_pool.log(QStringLiteral("candidate set %1 reason=%2 pools=%3 hosts=%4 truncated=%5")
                   .arg(outcome.updated ? QStringLiteral("updated") : QStringLiteral("reloaded"), reason)
                   .arg(m_pool.snapshot()->pools.size())
                   .arg(m_pool.snapshot()->hosts.size())
                   .arg(m_pool.snapshot()->truncated ? QStringLiteral("true") : QStringLiteral("false")));
    if (prior) {
        static const QRegularExpression wordPattern(QStringLiteral("^[a-z_]{1,32}$"));
        const QString why = !outcome.network->reason                 ? QStringLiteral("-")
            : wordPattern.match(*outcome.network->reason).hasMatch() ? *outcome.network->reason
                                                                     : QStringLiteral("other");
        if (m_pool.dependencies().journal)
            m_pool.dependencies().journal(QStringLiteral("entry-pool"),
                QStringLiteral("preflight_filled prior=") + *prior + QStringLiteral(" observation=")
                    + entryNetworkObservationName(outcome.network->observation) + QStringLiteral(" reason=") + why);
    } else {
        m_pool.triggers().updateNetworkHint(outcome.network, request);
    }
    persistSnapshot(captured);
    co_return outcome;
}

void EntryPoolRefresh::persistSnapshot(const Captured& captured)
{
    try {
        m_pool.enqueueCacheOp([this, captured]() -> QCoro::Task<void> {
            if (!isCurrent(captured) || !m_pool.snapshot() || !m_pool.scope())
                co_return;
            // Encoded on a worker from a copy of the set (its lists are shared, not copied).
            const Future<std::shared_ptr<EncodedRecord>> encoding
                = m_pool.workers().call([snapshot = *m_pool.snapshot(), scope = *m_pool.scope()] {
                      Json record = Json::object();
                      record.get_ref<Json::object_t&>().emplace_back("scope", ::toJson(scope));
                      record.get_ref<Json::object_t&>().emplace_back("snapshot", snapshot.toJson());
                      const std::string text = compactJsonStd(record);
                      auto out = std::make_shared<EncodedRecord>();
                      out->utf8Bytes = qint64(text.size());
                      out->text = QString::fromStdString(text);
                      return out;
                  });
            const std::shared_ptr<EncodedRecord> record = co_await encoding;
            // A newer set, scope or network came meanwhile: this record is no longer the one to keep.
            if (!isCurrent(captured))
                co_return;
            // The record lives in the preferences file, which is rewritten whole on every
            // write: a set too large for it is fetched again rather than cached.
            if (record->utf8Bytes > kMaxCacheRecordBytes) {
                const Future<void> removed = m_pool.dependencies().remove(kEntryPoolRefreshSnapshotRecord);
                co_await removed;
                throw EntryPageError(QStringLiteral("entry cache exceeds aggregate budget"));
            }
            const Future<void> written = m_pool.dependencies().write(kEntryPoolRefreshSnapshotRecord, record->text);
            co_await written;
        });
    } catch (...) {
        m_pool.log(QStringLiteral("cache persist failed: ") + errorText(std::current_exception()));
    }
}

Future<void> EntryPoolRefresh::reportProbes()
{
    return toFuture(reportProbesTask(false));
}

QCoro::Task<void> EntryPoolRefresh::reportProbesTask(bool withinRefresh)
{
    m_pool.checkScope();
    const int epoch = m_pool.scopeGeneration();
    const std::optional<QString> scope = m_pool.scope();
    if (m_pool.probeReports().isEmpty())
        co_return;
    if (!m_pool.probeReportsEnabled()) {
        (void)m_pool.takeProbeReports();
        co_return;
    }
    const QList<EntryProbeReport> reports = m_pool.takeProbeReports();
    Json samples = Json::array();
    for (const EntryProbeReport& report : reports)
        samples.push_back(report.toJson());
    try {
        Future<Json> replied = m_pool.dependencies().query(QStringLiteral("entry.probe"), Json { { "samples", std::move(samples) } });
        const Json reply = co_await replied;
        if (!withinRefresh && m_pool.isScopeCurrent(epoch, scope)) {
            const Json* version = jsonEntry(reply, "pool_version");
            const QString text = version && !version->is_null() ? toQString(jsonTextForm(*version)).trimmed() : QString();
            if (!text.isEmpty())
                onVersionHeader(text);
        }
    } catch (...) {
        m_pool.log(QStringLiteral("probe report failed (%1 samples dropped): ").arg(reports.size()) + errorText(std::current_exception()));
    }
}
