#include "app/telemetry/flow_observability_uploader.h"

#include "app/api/airport_service.h"
#include "app/api/tarn_v2_api.h"
#include "app/identity/device_manager.h"
#include "app/log/bounded_drain.h"
#include "app/log/flow_observability_outbox.h"
#include "app/log/flow_summary_sanitizer.h"
#include "app/log/secure_logger.h"
#include "app/log/trace_ids.h"
#include "app/platform/platform_services.h"
#include "app/runtime/app_error.h"
#include "app/runtime/app_version.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace {

QString flowObservabilityUploaderTextOf(const Json& value)
{
    return value.is_string() ? toQString(value.get<std::string>()) : QString();
}

Json listJson(const QStringList& list)
{
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

QStringList textList(const Json& value)
{
    QStringList out;
    if (value.is_array())
        for (const Json& v : value)
            out.append(flowObservabilityUploaderTextOf(v));
    return out;
}

// Resumes once the event loop has run, without waiting on the clock.
Future<void> yieldToEventLoop()
{
    Completer<void> resumed;
    QObject* app = QCoreApplication::instance();
    if (!app) {
        resumed.complete();
        return resumed.future();
    }
    QMetaObject::invokeMethod(
        app, [resumed]() mutable { resumed.complete(); }, Qt::QueuedConnection);
    return resumed.future();
}

std::optional<qint64> wholeCount(const Json& value)
{
    if (value.is_number_integer())
        return value.is_number_unsigned() ? qint64(std::min<std::uint64_t>(value.get<std::uint64_t>(), std::uint64_t(INT64_MAX)))
                                          : value.get<qint64>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0)
            return qint64(d);
    }
    return std::nullopt;
}

} // namespace

Json FlowBatch::toMap() const
{
    Json out = Json::object();
    out["payload_id"] = payloadId.toStdString();
    out["events"] = events;
    out["flow_ids"] = listJson(flowIds);
    out["record_keys"] = listJson(recordKeys);
    out["pending_total"] = pendingTotal;
    out["ring_dropped_total"] = ringDroppedTotal;
    out["exact_ack_supported"] = exactAckSupported;
    out["source"] = source;
    out["account_scope"] = accountScope.toStdString();
    return out;
}

FlowObservabilityUploader& FlowObservabilityUploader::instance()
{
    static FlowObservabilityUploader* uploader = [] {
        Dependencies deps;
        deps.outbox = &FlowObservabilityOutbox::instance();
        deps.sendFlowEvents = [](Json payload) { return TarnV2Api::instance().sendFlowEvents(std::move(payload)); };
        deps.currentScope
            = [] { return currentFlowAccountScope(DeviceManager::instance().userId(), AirportService::instance().airportId()); };
        deps.random = [](qint64 bound) { return qint64(QRandomGenerator::system()->bounded(quint32(bound) + 1)); };
        deps.appVersion = QStringLiteral(VELMORA_VERSION);
        deps.platform = QString::fromLatin1(kHostPlatformName);
        return new FlowObservabilityUploader(std::move(deps)); // lives until exit
    }();
    return *uploader;
}

FlowObservabilityUploader::FlowObservabilityUploader(Dependencies deps)
    : m_deps(std::move(deps))
{
}

FlowObservabilityUploader::~FlowObservabilityUploader()
{
    m_periodic.cancel();
    m_retry.cancel();
    m_nudge.cancel();
    *m_alive = false;
}

std::optional<QString> FlowObservabilityUploader::currentFlowAccountScope(
    const std::optional<QString>& userId, const std::optional<QString>& airportId)
{
    if (!userId || userId->trimmed().isEmpty())
        return std::nullopt;
    const QString airport = airportId && !airportId->trimmed().isEmpty() ? *airportId : QStringLiteral("AIRPORT_3B71E9D04A62");
    return FlowObservabilityOutbox::flowAccountScope(airport, *userId);
}

Json FlowObservabilityUploader::flowIngestPayload(const FlowBatch& batch)
{
    Json health = Json::object();
    health["version"] = 1;
    health["source_kind"] = "quellin";
    health["flow_outbox_pending"] = batch.pendingTotal;
    health["flow_ring_dropped_total"] = batch.ringDroppedTotal;
    health["flow_outbox_healthy"] = batch.exactAckSupported;
    Json out = Json::object();
    out["payload_id"] = batch.payloadId.toStdString();
    out["events"] = batch.events;
    out["source"] = batch.source;
    out["delivery_health"] = std::move(health);
    return out;
}

std::optional<FlowAckResult> FlowObservabilityUploader::checkFlowDisposition(const Json& reply, qint64 events)
{
    if (!reply.is_object())
        return std::nullopt;
    const std::optional<qint64> accepted = wholeCount(reply.value("accepted", Json()));
    const std::optional<qint64> rejected = wholeCount(reply.value("rejected", Json()));
    if (!accepted || *accepted < 0 || !rejected || *rejected < 0 || reply.value("acknowledged", Json()) != Json(true)
        || reply.value("retryable", Json()) == Json(true) || *accepted + *rejected != events
        || (*rejected > 0 && reply.value("permanently_rejected", Json()) != Json(true)))
        return std::nullopt;
    return FlowAckResult { *accepted, *rejected };
}

Json FlowObservabilityUploader::flowSource() const
{
    Json source = Json::object();
    const QString app = FlowSummarySanitizer::sanitizeVersionLabel(m_deps.appVersion);
    if (!app.isEmpty())
        source["app_version"] = app.toStdString();
    if (!m_coreVersion.isEmpty())
        source["core_version"] = m_coreVersion.toStdString();
    if (!m_deps.platform.isEmpty())
        source["platform"] = m_deps.platform.toStdString();
    return source;
}

void FlowObservabilityUploader::addAcknowledged(const QStringList& keys)
{
    for (const QString& k : keys)
        if (!m_acked.contains(k))
            m_acked.append(k);
    while (m_acked.size() > kMaxAcknowledgedKeys)
        m_acked.removeFirst();
}

// --- Attach, timers ----------------------------------------------------------------------

Future<void> FlowObservabilityUploader::attach(Acknowledge acknowledge, Fetch fetch, const QString& coreVersion)
{
    return toFuture(attachTask(std::move(acknowledge), std::move(fetch), coreVersion));
}

QCoro::Task<void> FlowObservabilityUploader::attachTask(Acknowledge acknowledge, Fetch fetch, QString coreVersion)
{
    const std::weak_ptr<bool> alive = m_alive;
    if (m_resetting) {
        try {
            co_await *m_resetting;
        } catch (...) {
        }
        if (alive.expired())
            co_return;
    }
    const quint64 epoch = m_epoch;
    if (m_disabled) {
        if (!acknowledge) {
            appLog(QStringLiteral("[FlowObservability] uploader remains disabled after legacy account boundary"));
            co_return;
        }
        m_fetch = fetch;
        m_acknowledge = acknowledge;
        m_fetchIdentity = std::make_shared<int>(0);
        const bool discarded = co_await discardCoreBacklog(epoch, fetch, acknowledge);
        if (alive.expired() || m_epoch != epoch)
            co_return;
        if (!discarded) {
            m_fetch = {};
            m_acknowledge = {};
            co_return;
        }
        m_disabled = false;
    }
    m_fetch = std::move(fetch);
    m_acknowledge = std::move(acknowledge);
    m_fetchIdentity = std::make_shared<int>(0);
    m_coreVersion = FlowSummarySanitizer::sanitizeVersionLabel(coreVersion);
    if (!m_periodic.isActive()) {
        armPeriodic();
        spawn(upload(), QStringLiteral("flow upload"));
    }
}

void FlowObservabilityUploader::armPeriodic()
{
    m_periodic.cancel();
    const qint64 jitter = m_deps.random ? m_deps.random(120) : 0;
    const std::weak_ptr<bool> alive = m_alive;
    m_periodic = Clock::instance().singleShot(std::chrono::seconds(90 + jitter), [this, alive] {
        Future<void> run = upload();
        run.onReady([this, alive] {
            if (!alive.expired() && m_fetch)
                armPeriodic();
        });
    });
}

void FlowObservabilityUploader::armRetry()
{
    if (m_retry.isActive())
        return;
    const qint64 jitter = m_deps.random ? m_deps.random(2500) : 0;
    m_retry = Clock::instance().singleShot(Duration(500 + jitter), [this] { spawn(upload(), QStringLiteral("flow upload retry")); });
}

void FlowObservabilityUploader::nudge()
{
    spawn(upload(), QStringLiteral("flow upload nudge"));
    m_nudge.cancel();
    m_nudge = Clock::instance().singleShot(std::chrono::seconds(2), [this] { spawn(upload(), QStringLiteral("flow upload nudge")); });
}

// --- Upload runs -------------------------------------------------------------------------

Future<void> FlowObservabilityUploader::upload()
{
    return toFuture(uploadTask());
}

QCoro::Task<void> FlowObservabilityUploader::uploadTask()
{
    if (m_uploading || !m_fetch)
        co_return;
    const std::weak_ptr<bool> alive = m_alive;
    m_uploading = true;
    const quint64 epoch = m_epoch;
    const std::shared_ptr<int> fetchIdentity = m_fetchIdentity;
    bool retry = false;
    try {
        const bool restored = co_await restore(epoch);
        if (alive.expired())
            co_return;
        if (restored && m_epoch == epoch && m_fetch && m_fetchIdentity == fetchIdentity)
            co_await runPasses(epoch, retry);
    } catch (...) {
        if (!alive.expired())
            appLog(QStringLiteral("[FlowObservability] upload deferred: ") + describeException(std::current_exception()));
    }
    if (alive.expired())
        co_return;
    m_uploading = false;
    if (retry && m_fetch)
        armRetry();
}

QCoro::Task<bool> FlowObservabilityUploader::runPasses(quint64 epoch, bool& retry)
{
    const std::weak_ptr<bool> alive = m_alive;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (!pushCoreAcknowledgements(epoch)) {
            retry = true;
            co_return false;
        }
        if (!m_inFlight) {
            const std::optional<QString> scope = m_deps.currentScope ? m_deps.currentScope() : std::nullopt;
            if (!scope || !m_fetch)
                co_return true;
            const std::optional<QString> text = m_fetch(kBatchLimit);
            if (m_epoch != epoch)
                co_return false;
            if (m_deps.currentScope() != scope)
                co_return false;
            std::optional<FlowBatch> batch = buildBatch(text, *scope);
            if (!batch)
                co_return true;
            co_await m_deps.outbox->storePending(batch->toMap());
            if (alive.expired() || m_epoch != epoch)
                co_return false;
            m_inFlight = std::move(batch);
        }
        const FlowBatch batch = *m_inFlight;
        const Json reply = co_await m_deps.sendFlowEvents(flowIngestPayload(batch));
        const std::optional<FlowAckResult> disposition = checkFlowDisposition(reply, qint64(batch.events.size()));
        if (!disposition)
            throw AppError(QStringLiteral("flow_disposition"),
                QStringLiteral("middleware did not give the flow batch a durable terminal disposition"));
        if (alive.expired() || m_epoch != epoch)
            co_return false;
        co_await m_deps.outbox->acknowledgePending(batch.payloadId);
        if (alive.expired() || m_epoch != epoch)
            co_return false;
        addAcknowledged(batch.recordKeys);
        const bool told = m_acknowledge ? m_acknowledge(batch.recordKeys) : false;
        if (m_epoch != epoch)
            co_return false;
        if (told)
            for (const QString& k : batch.recordKeys)
                m_acked.removeOne(k);
        m_inFlight.reset();
        appLog(QStringLiteral("[FlowObservability] uploaded %1 close summaries; permanently rejected %2")
                   .arg(disposition->accepted)
                   .arg(disposition->rejected));
        const qint64 waiting = std::max<qint64>(0, batch.pendingTotal - qint64(batch.events.size()));
        if (!batch.exactAckSupported || waiting == 0)
            co_return true;
        if (!told) {
            retry = true;
            co_return true;
        }
        co_await yieldToEventLoop();
        if (alive.expired() || m_epoch != epoch)
            co_return false;
        retry = true;
    }
    co_return true;
}

bool FlowObservabilityUploader::pushCoreAcknowledgements(quint64 epoch)
{
    if (!m_acknowledge || m_acked.isEmpty())
        return true;
    const QStringList snapshot = m_acked;
    for (qsizetype at = 0; at < snapshot.size(); at += kBatchLimit) {
        const QStringList chunk = snapshot.mid(at, kBatchLimit);
        if (!m_acknowledge(chunk) || m_epoch != epoch)
            return false;
        for (const QString& k : chunk)
            m_acked.removeOne(k);
    }
    return true;
}

std::optional<FlowBatch> FlowObservabilityUploader::buildBatch(const std::optional<QString>& text, const QString& scope) const
{
    if (!text || text->isEmpty())
        return std::nullopt;
    const std::optional<Json> doc = parseJson(text->toStdString());
    if (!doc || !doc->is_object() || !doc->value("flows", Json()).is_array())
        return std::nullopt;
    const Json& flows = (*doc)["flows"];
    FlowBatch batch;
    batch.payloadId = newTraceId();
    batch.ringDroppedTotal = FlowSummarySanitizer::toNonNegativeInt(doc->value("dropped", Json()));
    qint64 pending = doc->contains("pending") ? FlowSummarySanitizer::toNonNegativeInt((*doc)["pending"]) : qint64(flows.size());
    pending = std::min<qint64>(std::max<qint64>(pending, qint64(flows.size())), FlowSummarySanitizer::kMaxCount);
    batch.exactAckSupported = bool(m_acknowledge);
    batch.source = flowSource();
    batch.accountScope = scope;
    batch.pendingTotal = pending;
    const QSet<QString> acknowledged(m_acked.begin(), m_acked.end());
    QSet<QString> inBatch;
    for (const Json& record : flows) {
        if (!record.is_object())
            continue;
        const QString flowId = flowObservabilityUploaderTextOf(record.value("flow_id", Json())).trimmed().toLower();
        const qint64 revision = FlowObservabilityOutbox::revisionOf(record.value("record_revision", Json()));
        const QString key = flowId + QLatin1Char(':') + QString::number(revision);
        const Json close = record.value("close_unix_ms", Json());
        if (!FlowObservabilityOutbox::isFlowId(flowId) || !close.is_number() || !(close.get<double>() > 0))
            continue;
        if (acknowledged.contains(key) || inBatch.contains(key))
            continue;
        Json summary = FlowSummarySanitizer::summaryOf(record, flowId, revision);
        batch.events.push_back(summary);
        const qint64 size = qint64(compactJsonStd(flowIngestPayload(batch)).size());
        batch.events.erase(batch.events.end() - 1);
        if (size > kMaxPayloadBytes)
            break;
        batch.events.push_back(FlowSummarySanitizer::sanitizeFlowSummary(summary));
        batch.flowIds.append(flowId);
        batch.recordKeys.append(key);
        inBatch.insert(key);
        if (batch.events.size() >= std::size_t(kBatchLimit))
            break;
    }
    if (batch.events.empty())
        return std::nullopt;
    batch.pendingTotal = std::max<qint64>(pending, qint64(batch.events.size()));
    return batch;
}

FlowBatch FlowObservabilityUploader::flowBatchFromPending(const Json& pending) const
{
    FlowBatch batch;
    const Json stored = pending.value("events", Json::array());
    for (const Json& e : stored)
        batch.events.push_back(FlowSummarySanitizer::sanitizeFlowSummary(e));
    batch.payloadId = compactJsonStd(batch.events) == compactJsonStd(stored)
        ? flowObservabilityUploaderTextOf(pending.value("payload_id", Json()))
        : newTraceId();
    batch.flowIds = textList(pending.value("flow_ids", Json()));
    const Json keys = pending.value("record_keys", Json());
    batch.recordKeys = textList(keys.is_null() ? pending.value("flow_ids", Json()) : keys);
    for (QString& k : batch.recordKeys)
        if (!k.contains(QLatin1Char(':')))
            k += QStringLiteral(":1");
    batch.pendingTotal
        = std::max<qint64>(FlowSummarySanitizer::toNonNegativeInt(pending.value("pending_total", Json())), qint64(batch.events.size()));
    batch.ringDroppedTotal = FlowSummarySanitizer::toNonNegativeInt(pending.value("ring_dropped_total", Json()));
    batch.exactAckSupported = pending.value("exact_ack_supported", Json()) == Json(true) && bool(m_acknowledge);
    batch.source = FlowSummarySanitizer::sanitizeFlowSource(pending.value("source", Json()));
    batch.accountScope = flowObservabilityUploaderTextOf(pending.value("account_scope", Json()));
    return batch;
}

QCoro::Task<bool> FlowObservabilityUploader::restore(quint64 epoch)
{
    if (m_restored)
        co_return true;
    const std::optional<QString> scope = m_deps.currentScope ? m_deps.currentScope() : std::nullopt;
    if (!scope)
        co_return true;
    const std::weak_ptr<bool> alive = m_alive;
    const FlowOutboxState state = co_await m_deps.outbox->load();
    if (alive.expired() || m_epoch != epoch)
        co_return false;
    if (state.empty() || state.scope == scope) {
        m_acked = state.keys;
        if (state.pending) {
            FlowBatch batch = flowBatchFromPending(*state.pending);
            const QString storedId = flowObservabilityUploaderTextOf(state.pending->value("payload_id", Json()));
            m_inFlight = batch;
            if (batch.payloadId != storedId) {
                co_await m_deps.outbox->replacePending(storedId, batch.toMap());
                if (alive.expired() || m_epoch != epoch)
                    co_return false;
            }
        }
        m_restored = true;
        co_return true;
    }
    // Another account's records (or records whose owner cannot be told) are never sent.
    const bool discarded = co_await discardCoreBacklog(epoch, m_fetch, m_acknowledge);
    if (alive.expired() || m_epoch != epoch)
        co_return false;
    co_await m_deps.outbox->clear();
    if (alive.expired() || m_epoch != epoch)
        co_return false;
    m_acked.clear();
    m_inFlight.reset();
    if (!discarded) {
        m_fetch = {};
        m_acknowledge = {};
        m_periodic.cancel();
        m_disabled = true;
    }
    m_restored = true;
    co_return true;
}

QCoro::Task<bool> FlowObservabilityUploader::discardCoreBacklog(quint64 epoch, Fetch fetch, Acknowledge acknowledge)
{
    if (!fetch)
        co_return true;
    if (!acknowledge)
        co_return false;
    try {
        Clock& clock = Clock::instance();
        const Duration deadline = clock.monotonicNow() + kBoundaryBudget;
        for (int pass = 0; pass < 64; ++pass) {
            if (clock.monotonicNow() >= deadline)
                co_return false;
            const std::optional<QString> text = fetch(kBatchLimit);
            if (m_epoch != epoch || !text || text->isEmpty())
                co_return false;
            const std::optional<Json> doc = parseJson(text->toStdString());
            if (!doc || !doc->is_object() || !doc->value("flows", Json()).is_array())
                co_return false;
            const Json& flows = (*doc)["flows"];
            if (flows.empty())
                co_return true;
            QStringList keys;
            for (const Json& record : flows) {
                const QString id = record.is_object() ? flowObservabilityUploaderTextOf(record.value("flow_id", Json())) : QString();
                if (!record.is_object() || !record.value("flow_id", Json()).is_string() || !FlowObservabilityOutbox::isFlowId(id))
                    co_return false;
                keys.append(
                    id + QLatin1Char(':') + QString::number(FlowObservabilityOutbox::revisionOf(record.value("record_revision", Json()))));
            }
            if (clock.monotonicNow() >= deadline)
                co_return false;
            if (!acknowledge(keys) || m_epoch != epoch)
                co_return false;
        }
    } catch (...) {
    }
    co_return false;
}

// --- Account boundary --------------------------------------------------------------------

Future<bool> FlowObservabilityUploader::flushBeforeAccountBoundary()
{
    BoundedDrain::Steps steps;
    steps.running = [this] { return m_uploading; };
    steps.run = [this] { return upload(); };
    steps.drained = [this](Duration deadline) { return toFuture(isDrained(deadline)); };
    return BoundedDrain::run(kBoundaryBudget, std::move(steps), m_alive);
}

QCoro::Task<bool> FlowObservabilityUploader::isDrained(Duration deadline)
{
    if (m_inFlight)
        co_return false;
    const Duration left = deadline - Clock::instance().monotonicNow();
    if (left <= Duration(0))
        co_return false;
    try {
        const FlowOutboxState state = co_await withTimeout(m_deps.outbox->load(), left);
        if (state.pending)
            co_return false;
    } catch (...) {
        co_return false;
    }
    if (!m_fetch)
        co_return true;
    const std::optional<QString> text = m_fetch(1);
    if (!text || text->isEmpty())
        co_return false;
    const std::optional<Json> doc = parseJson(text->toStdString());
    co_return doc && doc->is_object() && doc->value("flows", Json()).is_array() && (*doc)["flows"].empty();
}

Future<void> FlowObservabilityUploader::reset()
{
    if (m_resetting)
        return *m_resetting;
    Future<void> running = toFuture(resetTask());
    if (!running.isReady())
        m_resetting = running;
    return running;
}

QCoro::Task<void> FlowObservabilityUploader::resetTask()
{
    const std::weak_ptr<bool> alive = m_alive;
    const quint64 epoch = ++m_epoch;
    m_nudge.cancel();
    m_retry.cancel();
    const Fetch fetch = m_fetch;
    const Acknowledge acknowledge = m_acknowledge;
    m_fetch = {};
    const bool discarded = co_await discardCoreBacklog(epoch, fetch, acknowledge);
    if (alive.expired())
        co_return;
    std::exception_ptr failure;
    if (m_epoch == epoch) {
        m_acked.clear();
        m_inFlight.reset();
        m_restored = true;
        try {
            co_await m_deps.outbox->clear();
        } catch (...) {
            failure = std::current_exception();
        }
        if (alive.expired())
            co_return;
    }
    if (m_epoch == epoch) {
        if (discarded) {
            m_fetch = fetch;
            m_fetchIdentity = std::make_shared<int>(0);
        } else {
            m_fetch = {};
            m_acknowledge = {};
            m_periodic.cancel();
            m_disabled = true;
        }
    }
    m_resetting.reset();
    if (failure)
        std::rethrow_exception(failure);
}
