/*
 * Collects telemetry and sends it along two separate paths. Ordinary events wait in a memory
 * buffer that flushTask uploads in batches, with a backoff after failures; realtime ones go out
 * directly. Operational events, which include errors and connection sessions, are kept by id in
 * memory and in the outbox, and replayTask sends them one at a time until each is acknowledged.
 * Coroutines suspend in the middle of both paths, so they recheck an alive guard before using
 * members again and compare generation numbers to notice an account reset. A retry timer with
 * growing delays repeats the replay.
 */
#include "app/telemetry/event_report_service.h"

#include "app/api/client_observation_error.h"
#include "app/api/full_jitter.h"
#include "app/api/tarn_v2_api.h"
#include "app/core/kiln_core_service.h"
#include "app/identity/device_manager.h"
#include "app/log/bounded_drain.h"
#include "app/log/connection_session_tracker.h"
#include "app/log/operational_error_outbox.h"
#include "app/log/secure_logger.h"
#include "app/log/trace_ids.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>

namespace {

QString isoUtc(const QDateTime& time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QString eventReportServiceErrorText(const std::exception_ptr& error)
{
    return describeException(error);
}

} // namespace

EventReportService& EventReportService::instance()
{
    // The senders look up the API object on each call, while the outbox and the session tracker
    // are bound once, when the service is first used.
    static EventReportService* service = [] {
        Dependencies deps;
        deps.sender.sendEvents = [](Json body) { return TarnV2Api::instance().sendEvents(std::move(body)); };
        deps.sender.sendEvent = [](Json body) { return TarnV2Api::instance().sendEvent(std::move(body)); };
        deps.sender.sendPreAuthEvent = [](Json body) { return TarnV2Api::instance().sendPreAuthEvent(std::move(body)); };
        deps.outbox = &OperationalErrorOutbox::instance();
        deps.sessions = &ConnectionSessionTracker::instance();
        // An unknown device id is sent as an empty text, so a missing id does not hold an event
        // back.
        deps.deviceId = [] { return DeviceManager::instance().knownDeviceId().value_or(QString()); };
        deps.userId = [] { return DeviceManager::instance().userId(); };
        deps.recentFlows = [](int limit) { return KilnCoreService::instance().fetchRecentFlowsJson(limit); };
        deps.random = [] { return QRandomGenerator::global()->generateDouble(); };
        return new EventReportService(std::move(deps)); // lives until exit
    }();
    return *service;
}

EventReportService::EventReportService(Dependencies deps)
    : m_deps(std::move(deps))
{
    // The timers run from construction on. The first replay comes from start(), from a recorded
    // event that asks for one, or from the retry timer armed below.
    m_flushTimer = Clock::instance().periodic(kFlushInterval, [this] { spawn(flush(), QStringLiteral("telemetry flush")); });
    resetRetrySchedule();
}

EventReportService::~EventReportService()
{
    // Timers first, so none fires into a half-destroyed service; coroutines still suspended
    // see the expired guard when they resume.
    m_flushTimer.cancel();
    m_retryTimer.cancel();
    *m_alive = false;
}

TelemetryEvent EventReportService::newEvent(TelemetryEventType type, Json data, std::optional<EventLevel> level) const
{
    TelemetryEvent e;
    e.eventId = labelledTraceId(QStringLiteral("event"));
    e.deviceId = m_deps.deviceId ? m_deps.deviceId() : QString();
    e.type = type;
    e.level = level;
    // Whole seconds: 1999999 microseconds become 1.
    e.timestamp = Clock::instance().wallNowMicros() / 1000000;
    // Data that is not an object is replaced by null instead of being sent in an unexpected shape.
    e.eventData = data.is_object() ? std::move(data) : Json();
    // The owner is the account at the moment the event is built, not at the moment it is sent;
    // dispositionOf later compares the two.
    e.userId = m_deps.userId ? m_deps.userId() : std::nullopt;
    return e;
}

// --- Buffered events -------------------------------------------------------------------

Future<QString> EventReportService::recordEvent(Json eventData, TelemetryEventType type, bool realtime, std::optional<EventLevel> level)
{
    return toFuture(recordEventTask(std::move(eventData), type, realtime, level));
}

QCoro::Task<QString> EventReportService::recordEventTask(
    Json eventData, TelemetryEventType type, bool realtime, std::optional<EventLevel> level)
{
    // Held weakly so that it expires together with the service. After a wait it must be checked
    // before any member is touched.
    const std::weak_ptr<bool> alive = m_alive;
    QString id;
    // Decided inside the try but acted on after it: by then the event is buffered, and trouble in
    // the flush must not turn its id into the empty text that means recording failed.
    bool flushNow = false;
    try {
        TelemetryEvent event = newEvent(type, std::move(eventData), level);
        event.isRealtime = realtime;
        id = event.eventId;
        // uploadSingle catches its own errors and its answer is ignored here, so the id comes back
        // whether or not the event arrived.
        if (realtime) {
            // A realtime event that cannot be sent is lost: it is neither buffered nor retried.
            co_await uploadSingle(event);
            co_return id;
        }
        int evicted = 0;
        // Makes room before the push, so the buffer holds at most kBufferLimit events. An evicted
        // event may belong to the batch being uploaded; that batch has its own pointers and is not
        // disturbed.
        while (int(m_buffer.size()) >= kBufferLimit) {
            m_buffer.pop_front();
            ++evicted;
        }
        // Buffer and batch share one immutable object through the pointer, which lets flushTask
        // later find the sent events by identity.
        m_buffer.push_back(std::make_shared<const TelemetryEvent>(std::move(event)));
        if (evicted > 0)
            appLog(QStringLiteral("EventReportService: Buffer overflow, evicted %1 oldest events").arg(evicted));
        // cjk-ok: the log line's own wording
        appLog(QStringLiteral("EventReportService: 事件已缓冲 (%1) - 缓冲队列: %2/%3")
                   .arg(telemetryEventWireName(type))
                   .arg(m_buffer.size())
                   .arg(kBatchSize));
        // While uploads fail the buffer stays above this mark, so each further recording asks for
        // a flush again; the backoff in flushTask holds most of those back.
        flushNow = int(m_buffer.size()) >= kBatchSize;
    } catch (...) {
        // cjk-ok: the log line's own wording
        appLog(QStringLiteral("EventReportService: 记录事件异常: ") + eventReportServiceErrorText(std::current_exception()));
        co_return QString();
    }
    if (flushNow && !alive.expired())
        co_await flush();
    co_return id;
}

Future<void> EventReportService::flush()
{
    return toFuture(flushTask());
}

QCoro::Task<void> EventReportService::flushTask()
{
    // One flush at a time. A second caller returns at once without waiting for the first, and its
    // events stay buffered for a later flush.
    if (m_flushing || (m_buffer.empty() && !m_inFlight))
        co_return;
    const std::weak_ptr<bool> alive = m_alive;
    m_flushing = true;
    // resetTask raises this number, which tells the code after the upload whether the buffer is
    // still the one the batch was taken from.
    const quint64 generation = m_flushGeneration;
    try {
        // The batch is copied out while the buffer keeps its events until the outcome is known.
        // After a failure m_inFlight stays set, so the next upload repeats the same events and
        // newer ones wait behind them.
        if (!m_inFlight) {
            const auto take = std::min<std::size_t>(m_buffer.size(), kBatchSize);
            m_inFlight = std::vector<EventPtr>(m_buffer.begin(), m_buffer.begin() + qsizetype(take));
        }
        // A local copy, because an account reset may clear m_inFlight while the upload is
        // suspended.
        const std::vector<EventPtr> batch = *m_inFlight;
        if (batch.empty()) {
            m_inFlight.reset();
            m_flushing = false;
            co_return;
        }
        // cjk-ok: the log line's own wording
        appLog(QStringLiteral("EventReportService: 开始上报 %1 个事件...").arg(batch.size()));
        // A tick is one call that gets this far, from the timer or from a full buffer, not a span
        // of time. With 2 ticks set, the next two calls count down and return, and the third
        // uploads.
        if (m_backoffTicks > 0) {
            --m_backoffTicks;
            appLog(QStringLiteral("EventReportService: Backoff active (cycle=%1, %2 ticks remaining), skipping flush")
                       .arg(m_failureCycle)
                       .arg(m_backoffTicks));
            m_flushing = false;
            co_return;
        }
        const Upload outcome = co_await uploadBatch(batch);
        if (alive.expired())
            co_return;
        // The account changed during the upload: buffer and batch were already emptied and may
        // hold new events, so the outcome is dropped and only the busy flag is cleared.
        if (generation != m_flushGeneration) {
            m_flushing = false;
            co_return;
        }
        if (outcome == Upload::failed) {
            // Successive failures give 2, 4, 8, 16 and then 24 ticks, since 2^5 = 32 is cut to 24.
            // Capping the cycle at 32 keeps the shift well inside 64 bits.
            m_failureCycle = std::min(m_failureCycle + 1, 32);
            m_backoffTicks = int(std::min<qint64>(qint64(1) << m_failureCycle, 24));
            appLog(
                // cjk-ok: the log line's own wording
                QStringLiteral("EventReportService: 批量上报失败 (cycle=%1), 下 %2 个周期后重试").arg(m_failureCycle).arg(m_backoffTicks));
        } else {
            // A permanently rejected batch is as final as a delivered one: sending it again
            // would only be rejected again, with every later event queued behind it.
            m_failureCycle = 0;
            m_backoffTicks = 0;
            // Matches by pointer rather than by position: events recorded during the upload stay,
            // and batch members evicted meanwhile are simply not found.
            m_buffer.erase(std::remove_if(m_buffer.begin(), m_buffer.end(),
                               [&](const EventPtr& e) { return std::find(batch.begin(), batch.end(), e) != batch.end(); }),
                m_buffer.end());
            m_inFlight.reset();
            // cjk-ok: the log line's own wording
            appLog(QStringLiteral("EventReportService: 批量上报成功, 剩余 %1 个事件").arg(m_buffer.size()));
        }
    } catch (...) {
        // cjk-ok: the log line's own wording
        appLog(QStringLiteral("EventReportService: 刷新缓冲区异常: ") + eventReportServiceErrorText(std::current_exception()));
    }
    // The early returns above clear the flag themselves, except where the service is gone and
    // there is no flag left to clear.
    if (!alive.expired())
        m_flushing = false;
}

QCoro::Task<EventReportService::Upload> EventReportService::uploadBatch(std::vector<EventPtr> batch)
{
    const std::weak_ptr<bool> alive = m_alive;
    Json body = Json::object();
    body["device_id"] = (m_deps.deviceId ? m_deps.deviceId() : QString()).toStdString();
    Json events = Json::array();
    for (const EventPtr& e : batch)
        events.push_back(e->batchItemForm());
    body["events"] = std::move(events);
    // Kept as a pointer so the error can first be sorted by type and then still be described in
    // the log.
    std::exception_ptr failure;
    Json reply;
    try {
        reply = co_await m_deps.sender.sendEvents(std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The count serves only the log line; a reply without an integer here is logged with the
        // batch size.
        const Json inserted = reply.value("inserted", Json());
        // cjk-ok: the log line's own wording
        appLog(QStringLiteral("EventReportService: 批量上报成功 (%1 个事件, 插入 %2 条)")
                   .arg(batch.size())
                   .arg(inserted.is_number_integer() ? inserted.get<qint64>() : qint64(batch.size())));
        co_return Upload::delivered;
    }
    // A permanent rejection leaves through its own return. Other errors, including a
    // ClientObservationError that is not permanent, drop out of the handlers and count as failed,
    // which keeps the batch for another try.
    try {
        std::rethrow_exception(failure);
    } catch (const ClientObservationError& e) {
        if (e.permanentlyRejected()) {
            // The counter is a member and needs the guard; the log line below uses only locals.
            if (!alive.expired())
                m_permanentlyRejected += e.rejected().value_or(0);
            appLog(QStringLiteral("EventReportService: batch of %1 events settled, %2 permanently rejected and set aside")
                       .arg(batch.size())
                       .arg(e.rejected().value_or(0)));
            co_return Upload::permanentlyRejected;
        }
    } catch (...) {
    }
    // cjk-ok: the log line's own wording
    appLog(QStringLiteral("EventReportService: 批量上报异常: ") + eventReportServiceErrorText(failure));
    co_return Upload::failed;
}

// Needs no alive guard, because after the wait only the event copy in the coroutine's own frame is
// used.
QCoro::Task<bool> EventReportService::uploadSingle(TelemetryEvent event)
{
    try {
        co_await m_deps.sender.sendEvent(event.singleForm());
        // cjk-ok: the log line's own wording
        appLog(QStringLiteral("EventReportService: 事件上报成功 (%1)").arg(telemetryEventWireName(event.type)));
        co_return true;
    } catch (...) {
        // cjk-ok: the log line's own wording
        appLog(QStringLiteral("EventReportService: 上报单事件异常: ") + eventReportServiceErrorText(std::current_exception()));
    }
    co_return false;
}

// --- Error events and recent flows -----------------------------------------------------

Future<bool> EventReportService::reportError(const QString& context, const QString& errorType, const QString& message,
    const QString& traceId, const std::optional<QString>& eventId, const QString& source, const Json& details)
{
    return toFuture(reportErrorTask(context, errorType, message, traceId, eventId, source, details));
}

// Takes its parameters by value where reportError takes references: the coroutine suspends below,
// and by then the caller's objects may be gone.
QCoro::Task<bool> EventReportService::reportErrorTask(
    QString context, QString errorType, QString message, QString traceId, std::optional<QString> eventId, QString source, Json details)
{
    const std::weak_ptr<bool> alive = m_alive;
    Json data = Json::object();
    data["source"] = source.toStdString();
    data["context"] = cutToCodePoints(context, 96).toStdString();
    data["error_type"] = cutToCodePoints(errorType, 96).toStdString();
    data["message"] = cutToCodePoints(message, 512).toStdString();
    // Taken before the wait for the flows, so it marks when the error was reported; the event's
    // own timestamp is set after that wait.
    data["occurred_at"] = isoUtc(Clock::instance().wallNow()).toStdString();
    if (details.is_object() && !details.empty())
        data["details"] = details;
    const Json flows = co_await recentFlowsForTelemetry();
    if (alive.expired())
        co_return false;
    if (flows.is_array() && !flows.empty())
        data["recent_flows"] = flows;
    if (m_deps.sessions) {
        if (const std::optional<QString> session = m_deps.sessions->currentId())
            data["connection_session_id"] = session->toStdString();
    }
    TelemetryEvent event = newEvent(TelemetryEventType::operationalError, std::move(data), EventLevel::warning);
    // An id given by the caller replaces the generated one. Memory and replay queue are keyed by
    // id, so reporting again under the same id overwrites the earlier entry.
    if (eventId)
        event.eventId = *eventId;
    event.traceId = traceId;
    if (m_deps.sessions)
        event.eventSequence = m_deps.sessions->nextEventSequence();
    // The answer tells whether the event was written to the outbox, not whether it was delivered.
    co_return co_await recordOperationalEvent(event.storedForm(), true);
}

Future<Json> EventReportService::recentFlowsForTelemetry(const std::optional<QDateTime>& since)
{
    return toFuture(recentFlowsTask(since));
}

QCoro::Task<Json> EventReportService::recentFlowsTask(std::optional<QDateTime> since)
{
    // Flows are an optional extra to other events, so a missing source, an empty or unreadable
    // text, or an error yields an empty array instead of a failure.
    Json out = Json::array();
    try {
        if (!m_deps.recentFlows)
            co_return out;
        const std::optional<QString> text = co_await m_deps.recentFlows(8);
        if (!text || text->isEmpty())
            co_return out;
        const std::optional<Json> doc = parseJson(text->toStdString());
        if (!doc || !doc->is_object() || !doc->value("flows", Json()).is_array())
            co_return out;
        // Only these keys are copied, so whatever else a flow carries stays out of the telemetry.
        static const char* const kept[] = { "flow_id", "trace_id", "connection_session_id", "close_reason", "first_error", "last_error",
            "switch_operation_id", "egress_generation_id", "close_unix_ms" };
        const qint64 sinceMs = since ? since->toUTC().toMSecsSinceEpoch() : 0;
        int taken = 0;
        for (const Json& flow : (*doc)["flows"]) {
            if (taken >= 8)
                break;
            if (!flow.is_object())
                continue;
            // Drops flows that closed before the given moment or have no numeric close time. With
            // a limit of 5000 ms, 4999.9 rounds down to 4999 and is dropped, while 5000.2 is kept.
            if (since) {
                const Json close = flow.value("close_unix_ms", Json());
                if (!close.is_number() || std::floor(close.get<double>()) < double(sinceMs))
                    continue;
            }
            // Counted before the reduction, so a flow that ends up with no usable key still uses
            // one of the eight places.
            ++taken;
            Json reduced = Json::object();
            for (const char* key : kept) {
                const Json value = flow.value(key, Json());
                // Strings are cut to 192 code points, and numbers and booleans are copied as they
                // are. Null, arrays and objects are left out, which also covers a key the flow
                // lacks.
                if (value.is_string())
                    reduced[key] = cutToCodePoints(toQString(value.get<std::string>()), 192).toStdString();
                else if (value.is_number() || value.is_boolean())
                    reduced[key] = value;
            }
            if (!reduced.empty())
                out.push_back(std::move(reduced));
        }
    } catch (...) {
        // Flows gathered before the error are given up as well, so callers see either a finished
        // list or none.
        co_return Json::array();
    }
    co_return out;
}

// --- Operational events ----------------------------------------------------------------

Future<bool> EventReportService::recordOperationalEvent(Json event, bool replayNow)
{
    return toFuture(recordOperationalTask(std::move(event), replayNow));
}

QCoro::Task<bool> EventReportService::recordOperationalTask(Json event, bool replayNow)
{
    const std::weak_ptr<bool> alive = m_alive;
    // Compared again after the outbox write: an account reset during that wait must not lead to a
    // replay for the event recorded before it.
    const quint64 generation = m_outboxGeneration;
    try {
        // The outbox's own form (an absent id becomes the legacy id), so memory and file
        // agree on the event's identity.
        event = OperationalErrorOutbox::validateOperationalEvent(event);
    } catch (...) {
    }
    const Json idValue = event.is_object() ? event.value("event_id", Json()) : Json();
    const std::string id = idValue.is_string() ? idValue.get<std::string>() : std::string();
    // Without an identity an event can be neither sent nor acknowledged: keeping it would
    // only stop every replay at it.
    const bool keepInMemory = !id.empty();
    // An id already in memory is overwritten in place and needs no room. A new one pushes out the
    // object's first entries until it fits; these are counted, and copies of them that reached the
    // outbox can still be replayed from there.
    if (keepInMemory && !m_memory.contains(id)) {
        while (int(m_memory.size()) >= kMemoryQueueLimit) {
            m_memory.erase(m_memory.begin());
            ++m_memoryDrops;
        }
    }
    // Once something has been dropped, each further event with object data carries the running
    // total, so the loss shows up in what is delivered.
    if (m_memoryDrops > 0 && event.is_object() && event.value("event_data", Json()).is_object())
        event["event_data"]["client_outbox_memory_dropped_total"] = m_memoryDrops;
    // Stored before the outbox write, so an event whose write fails still has a copy for the next
    // replay.
    if (keepInMemory)
        m_memory[id] = event;
    bool persisted = false;
    std::exception_ptr failure;
    try {
        co_await m_deps.outbox->put(event);
        persisted = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired())
        co_return persisted;
    // A refusal and a storage failure differ only in the log line; in both cases the memory copy
    // stays and the answer is false.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const ArgumentError&) {
            appLog(QStringLiteral("EventReportService: operational outbox refused event: ") + eventReportServiceErrorText(failure));
        } catch (...) {
            appLog(QStringLiteral("EventReportService: operational outbox persist failed: ") + eventReportServiceErrorText(failure));
        }
    }
    if (generation == m_outboxGeneration) {
        // A new event starts the retry delays over from the shortest step, however long they had
        // grown.
        resetRetrySchedule();
        if (replayNow)
            co_await replayOperationalOutbox();
    }
    co_return persisted;
}

// Decides the route from the event's owner and the current user, both trimmed. No owner or null
// goes the signed-out way. Owner "7" is sent for user " 7 ", waits while nobody is signed in, and
// is discarded for user "8". An owner that is blank or not a string can match nobody and is
// discarded too.
EventReportService::Disposition EventReportService::dispositionOf(const Json& event, const std::optional<QString>& user)
{
    if (!event.contains("user_id") || event["user_id"].is_null())
        return Disposition::preAuth;
    const Json& owner = event["user_id"];
    if (!owner.is_string())
        return Disposition::discardWrongAccount;
    const QString ownerId = toQString(owner.get<std::string>()).trimmed();
    if (ownerId.isEmpty())
        return Disposition::discardWrongAccount;
    if (!user || user->trimmed().isEmpty())
        return Disposition::waitForAccount;
    return ownerId == user->trimmed() ? Disposition::authenticated : Disposition::discardWrongAccount;
}

Future<void> EventReportService::replayOperationalOutbox()
{
    return toFuture(replayTask());
}

QCoro::Task<void> EventReportService::replayTask()
{
    // Returns at once while another pass runs, so finishing this call does not mean that the queue
    // was sent.
    if (m_replaying)
        co_return;
    const std::weak_ptr<bool> alive = m_alive;
    // Read once, so the whole pass judges every event against the same user.
    const std::optional<QString> user = m_deps.userId ? m_deps.userId() : std::nullopt;
    const quint64 generation = m_outboxGeneration;
    m_replaying = true;
    std::exception_ptr escaped;
    Json queue = Json::object();
    try {
        const std::vector<Json> stored = co_await m_deps.outbox->readPending(kReplayLimit);
        for (const Json& e : stored) {
            const Json id = e.value("event_id", Json());
            if (id.is_string() && !id.get_ref<const std::string&>().empty())
                queue[id.get<std::string>()] = e;
        }
    } catch (...) {
        appLog(
            QStringLiteral("EventReportService: operational outbox read failed: ") + eventReportServiceErrorText(std::current_exception()));
        // After a failed read the pass goes on with the events held in memory.
        queue = Json::object();
    }
    if (alive.expired())
        co_return;
    if (generation == m_outboxGeneration) {
        // Where an id is both stored and in memory, the memory version wins. The queue is a
        // separate copy, so erasing from m_memory during the waits below does not disturb the
        // walk.
        for (auto it = m_memory.begin(); it != m_memory.end(); ++it)
            queue[it.key()] = it.value();
        int walked = 0;
        // Each entry counts towards the limit, including those that are skipped or discarded.
        for (auto it = queue.begin(); it != queue.end() && walked < kReplayLimit; ++it, ++walked) {
            if (generation != m_outboxGeneration)
                break;
            const std::string id = it.key();
            const Disposition route = dispositionOf(it.value(), user);
            // Left untouched in memory and outbox, so that it can be sent once its account signs
            // in.
            if (route == Disposition::waitForAccount)
                continue;
            if (route == Disposition::discardWrongAccount) {
                try {
                    co_await m_deps.outbox->ack(toQString(id));
                } catch (const ArgumentError&) {
                    // An id the outbox can never hold was only ever in memory.
                } catch (...) {
                    // Kept instead of thrown, because the busy flag must be cleared first; the end
                    // of the method rethrows it. The event stays in memory as well.
                    escaped = std::current_exception();
                }
                if (alive.expired())
                    co_return;
                if (escaped)
                    break;
                m_memory.erase(id);
                continue;
            }
            const Upload outcome = co_await uploadOperational(it.value(), route == Disposition::preAuth);
            if (alive.expired())
                co_return;
            // A failure ends the pass, and this event and those behind it wait for the next one.
            // After an account reset nothing is acknowledged here, since the reset clears the
            // outbox itself.
            if (outcome == Upload::failed || generation != m_outboxGeneration)
                break;
            // From here on a permanent rejection is treated like a delivery: it is acknowledged
            // and removed, so it cannot block the events behind it.
            if (outcome == Upload::permanentlyRejected) {
                ++m_permanentlyRejected;
                appLog(QStringLiteral("EventReportService: operational event permanently rejected, set aside: ") + toQString(id));
            }
            bool acked = true;
            try {
                co_await m_deps.outbox->ack(toQString(id));
            } catch (const ArgumentError&) {
                // Never persisted (its id is not one the outbox takes): delivered from memory only.
            } catch (...) {
                appLog(QStringLiteral("EventReportService: operational outbox ack failed: ")
                    + eventReportServiceErrorText(std::current_exception()));
                acked = false;
            }
            if (alive.expired())
                co_return;
            // Without the acknowledgement the event stays in memory, so a later pass sends it
            // again under the same id.
            if (!acked)
                break;
            m_memory.erase(id);
        }
    }
    // Must come before the rethrow, or no later replay would start.
    m_replaying = false;
    if (escaped)
        std::rethrow_exception(escaped);
}

// Sends one event by the signed-in or the signed-out route and sorts the result. After the wait it
// uses no member, so the caller's alive check is enough.
QCoro::Task<EventReportService::Upload> EventReportService::uploadOperational(Json event, bool preAuth)
{
    std::exception_ptr failure;
    try {
        if (preAuth)
            co_await m_deps.sender.sendPreAuthEvent(event);
        else
            co_await m_deps.sender.sendEvent(event);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return Upload::delivered;
    try {
        std::rethrow_exception(failure);
    } catch (const ClientObservationError& e) {
        if (e.permanentlyRejected())
            co_return Upload::permanentlyRejected;
    } catch (...) {
    }
    appLog(QStringLiteral("EventReportService: operational error upload failed: ") + eventReportServiceErrorText(failure));
    co_return Upload::failed;
}

void EventReportService::start()
{
    resetRetrySchedule();
    spawn(replayOperationalOutbox(), QStringLiteral("operational outbox replay"));
}

void EventReportService::resetRetrySchedule()
{
    m_retryStep = 0;
    // Makes older timers and retries stale: a retry still waiting for its replay finds a different
    // number afterwards and does not arm a second schedule.
    ++m_retryGeneration;
    armRetry(m_retryGeneration);
}

void EventReportService::armRetry(quint64 generation)
{
    if (generation != m_retryGeneration)
        return;
    m_retryTimer.cancel();
    static constexpr int kBaseSeconds[] = { 60, 120, 240, 600 };
    // The steps give 60, 120, 240 and 600 s, and the last one repeats. A multiplier above 1
    // stretches them, so step 1 with a multiplier of 2 gives 240 s; values of 1 or less change
    // nothing.
    qint64 delayMs = qint64(kBaseSeconds[std::min(m_retryStep, 3)]) * 1000;
    const int multiplier = retryDelayMultiplier ? retryDelayMultiplier() : 1;
    if (multiplier > 1)
        delayMs *= multiplier;
    const auto random
        = m_deps.random ? m_deps.random : std::function<double()>([] { return QRandomGenerator::global()->generateDouble(); });
    // The step is passed on in microseconds, hence the factor 1000: 60 s are 60000 ms or 60000000
    // microseconds. The jitter's random source can be injected.
    const auto jitter = fullJitter(std::chrono::microseconds(delayMs * 1000), random);
    const Duration wait = std::chrono::duration_cast<Duration>(jitter);
    m_retryTimer
        = Clock::instance().singleShot(wait, [this, generation] { spawn(retryFired(generation), QStringLiteral("outbox retry")); });
}

QCoro::Task<void> EventReportService::retryFired(quint64 generation)
{
    const std::weak_ptr<bool> alive = m_alive;
    std::exception_ptr failure;
    try {
        co_await replayOperationalOutbox();
    } catch (...) {
        // Held back so that the next retry is armed first; thrown on at once, the error would end
        // the schedule.
        failure = std::current_exception();
    }
    if (alive.expired())
        co_return;
    if (generation == m_retryGeneration) {
        // The step rises after a successful replay too; only resetRetrySchedule takes it back to
        // 0.
        m_retryStep = std::min(m_retryStep + 1, 3);
        armRetry(generation);
    }
    if (failure)
        std::rethrow_exception(failure);
}

// --- Account boundary ------------------------------------------------------------------

Future<void> EventReportService::resetForAccountBoundary()
{
    return toFuture(resetTask());
}

QCoro::Task<void> EventReportService::resetTask()
{
    // The generations and the memory state change before the only wait. Replays and flushes
    // suspended at this point see the new numbers when they resume, and the old account's events
    // are gone from memory even if clearing the outbox fails.
    ++m_outboxGeneration;
    m_memory = Json::object();
    m_buffer.clear();
    m_inFlight.reset();
    ++m_flushGeneration;
    co_await m_deps.outbox->clear();
}

Future<bool> EventReportService::drainForAccountBoundary()
{
    // The drain concerns operational events alone: it can see whether a replay is running, start
    // one, and ask whether anything is left. Events in m_buffer play no part in it.
    BoundedDrain::Steps steps;
    steps.running = [this] { return m_replaying; };
    steps.run = [this] { return replayOperationalOutbox(); };
    steps.drained = [this](Duration deadline) { return toFuture(drainedBy(deadline)); };
    return BoundedDrain::run(kDrainBudget, std::move(steps), m_alive);
}

QCoro::Task<bool> EventReportService::drainedBy(Duration deadline)
{
    const std::weak_ptr<bool> alive = m_alive;
    // The deadline is a point on the monotonic clock, not a span: with a deadline of 5000 ms and a
    // clock at 4200 ms, 800 ms are left for the read.
    const Duration left = deadline - Clock::instance().monotonicNow();
    if (left <= Duration(0))
        co_return false;
    std::vector<Json> pending;
    try {
        // One pending event is enough to show that the outbox is not empty. A timeout or a read
        // error counts as not drained.
        pending = co_await withTimeout(m_deps.outbox->readPending(1), left);
    } catch (...) {
        co_return false;
    }
    // The guard comes first, because m_memory may be read only while the service exists.
    co_return !alive.expired() && m_memory.empty() && pending.empty();
}

// --- Connection sessions ---------------------------------------------------------------

Future<void> EventReportService::reportConnectionSession(
    TelemetryEventType type, const QString& outcome, std::shared_ptr<ConnectionSession> session, ConnectionSessionReport report)
{
    // Wrong arguments come back as a failed future rather than a throw, so callers handle them in
    // the same place as later errors.
    if (type != TelemetryEventType::connectionSessionStart && type != TelemetryEventType::connectionSessionConnected
        && type != TelemetryEventType::connectionSessionFailed && type != TelemetryEventType::connectionSessionEnded)
        return Future<void>::failed(std::make_exception_ptr(
            ArgumentError(QStringLiteral("eventType"), QStringLiteral("unsupported connection session event type"))));
    if (!session)
        return Future<void>::failed(
            std::make_exception_ptr(ArgumentError(QStringLiteral("session"), QStringLiteral("connection session required"))));
    return toFuture(reportSessionTask(type, outcome, std::move(session), std::move(report)));
}

QCoro::Task<void> EventReportService::reportSessionTask(
    TelemetryEventType type, QString outcome, std::shared_ptr<ConnectionSession> session, ConnectionSessionReport report)
{
    const std::weak_ptr<bool> alive = m_alive;
    Json data = Json::object();
    data["source"] = "connection_session_tracker";
    data["connection_session_id"] = session->id.toStdString();
    data["node_ref"] = session->nodeRef.toStdString();
    data["protocol"] = session->protocol.toStdString();
    data["route_mode"] = session->routeMode.toStdString();
    data["tunnel_mode"] = session->tunnelMode.toStdString();
    data["platform"] = session->platform.toStdString();
    data["started_at"] = isoUtc(session->startedAt).toStdString();
    // The optional times and ids are left out when unset, so a session that did not connect has no
    // connected_at key.
    if (session->connectedAt)
        data["connected_at"] = isoUtc(*session->connectedAt).toStdString();
    if (report.endedAt)
        data["ended_at"] = isoUtc(*report.endedAt).toStdString();
    data["outcome"] = cutToCodePoints(outcome, 64).toStdString();
    if (report.errorTraceId)
        data["error_trace_id"] = cutToCodePoints(*report.errorTraceId, 96).toStdString();
    if (report.egressGenerationId)
        data["egress_generation_id"] = *report.egressGenerationId;
    if (report.switchOperationId)
        data["switch_operation_id"] = cutToCodePoints(*report.switchOperationId, 128).toStdString();
    // A negative duration becomes 0, and the top is 2^53, up to which a double holds every whole
    // number exactly.
    if (report.durationMs)
        data["duration_ms"] = std::clamp<qint64>(*report.durationMs, 0, qint64(1) << 53);
    // Only the two closing events carry flows, limited to those that closed at or after the
    // session's start.
    if (type == TelemetryEventType::connectionSessionFailed || type == TelemetryEventType::connectionSessionEnded) {
        const Json flows = co_await recentFlowsForTelemetry(session->startedAt);
        if (alive.expired())
            co_return;
        if (flows.is_array() && !flows.empty())
            data["recent_flows"] = flows;
    }
    TelemetryEvent event = newEvent(type, std::move(data), std::nullopt);
    // The session id doubles as the trace id, which ties the session's events together, and the
    // sequence number comes from this session object even if the tracker has moved on to another.
    event.traceId = session->id;
    event.eventSequence = session->nextEventSequence();
    co_await recordOperationalEvent(event.storedForm(), report.replayNow);
}

Future<void> EventReportService::recordAccountBoundaryGap(
    bool flowIncomplete, bool lifecycleIncomplete, const QString& reason, std::shared_ptr<ConnectionSession> session)
{
    // Without a session there is no gap to describe, so the call succeeds without recording
    // anything.
    if (!session)
        return Future<void>::ready();
    Json data = Json::object();
    data["source"] = "account_boundary_teardown";
    data["connection_session_id"] = session->id.toStdString();
    data["outcome"] = cutToCodePoints(reason, 64).toStdString();
    data["lifecycle_incomplete"] = lifecycleIncomplete;
    data["flow_incomplete"] = flowIncomplete;
    TelemetryEvent event = newEvent(TelemetryEventType::operationalError, std::move(data), EventLevel::warning);
    // No owner: the gap travels the signed-out route, whoever signs in next.
    event.userId.reset();
    event.traceId = session->id;
    event.eventSequence = session->nextEventSequence();
    // Not replayed at once; the event waits for the next replay, which resetRetrySchedule has then
    // scheduled.
    Future<bool> recorded = recordOperationalEvent(event.storedForm(), false);
    Completer<void> done;
    // Narrows the bool result to plain completion: an event that only reached memory still
    // completes, and only an error fails the returned future.
    recorded.onReady([recorded, done]() mutable {
        if (recorded.hasError())
            done.fail(recorded.error());
        else
            done.complete();
    });
    return done.future();
}
