/*
 * Stores diagnostic events as JSON text in the preferences and later feeds them to the installed
 * sink. reportDiagnostic admits a reason once per object, reportTask checks the daily budget and
 * appends the event under the write lock, and flushTask walks a snapshot of the outbox, removing
 * an event after the sink has accepted it. The sink runs without the lock, so new events can
 * arrive during a delivery; removal therefore goes by event id, not by position.
 */
#include "app/storage/secure/storage_diagnostic_outbox.h"

#include "app/platform/crypto.h"
#include "app/runtime/spawn.h"
#include "app/storage/secure/secure_store_core.h"
#include "app/storage/secure/storage_diagnostics.h"

namespace {

// The version and build of this application, as events carry it.
constexpr char kAppVersion[] = "1.2.40+767";

// The ISO text starts with yyyy-MM-dd, so ten characters are the day. Converting to UTC first
// keeps the day border independent of the local time zone.
QString utcDay(const QDateTime& now)
{
    return now.toUTC().toString(Qt::ISODate).left(10);
}

} // namespace

StorageDiagnosticOutbox::StorageDiagnosticOutbox(SecureStoreCore& core)
    : m_core(core)
{
}

Json StorageDiagnosticOutbox::normaliseFields(const Json& fields)
{
    Json out = Json::object();
    if (!fields.is_object())
        return out;
    // For example {"a": null, "b": [1, "x"], "c": {"d": 2}} loses "a", turns "b" into ["1", "x"]
    // and "c" into the text of its object. A null inside a list is kept as text.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const Json& value = it.value();
        if (value.is_null())
            continue;
        if (value.is_string() || value.is_number() || value.is_boolean()) {
            out[it.key()] = value;
        } else if (value.is_array()) {
            Json list = Json::array();
            for (const Json& element : value)
                list.push_back(element.is_string() ? element : Json(compactJsonStd(element)));
            out[it.key()] = list;
        } else {
            out[it.key()] = compactJsonStd(value);
        }
    }
    return out;
}

Json StorageDiagnosticOutbox::buildEvent(const QString& reason, const Json& fields) const
{
    Json event = Json::object();
    // removeDelivered matches on this id, so it must stay unchanged while the event is stored.
    event["id"] = Crypto::hex(m_core.randomBytes(4)).toStdString();
    event["reason"] = reason.toStdString();
    event["fields"] = normaliseFields(fields);
    event["launch_id"] = m_core.launchId().toStdString();
    event["event_time_utc"] = m_core.clock().wallNow().toUTC().toString(Qt::ISODateWithMs).toStdString();
    event["app_version"] = kAppVersion;
    return event;
}

QList<Json> StorageDiagnosticOutbox::readOutbox() const
{
    QList<Json> out;
    const std::optional<QString> text = m_core.rawText(QString::fromLatin1(kOutboxKey));
    if (!text)
        return out;
    const std::optional<Json> parsed = parseJson(text->toUtf8());
    // Unreadable text counts as an empty outbox, and the next stored event then replaces it.
    if (!parsed || !parsed->is_array())
        return out;
    for (const Json& element : *parsed) {
        if (element.is_object())
            out << element;
    }
    return out;
}

Future<bool> StorageDiagnosticOutbox::reportDiagnostic(const QString& reason, const Json& fields)
{
    if (m_reasonsUsed.contains(reason))
        return Future<bool>::ready(false);
    // Marked before any suspension, so two overlapping calls cannot both pass. The reason stays
    // used even when nothing gets stored.
    m_reasonsUsed.insert(reason);
    if (!m_core.preferencesLoaded())
        return Future<bool>::ready(false);
    return toFuture(reportTask(reason, fields));
}

// Takes its arguments by value because the coroutine can outlive the caller's references once it
// suspends.
QCoro::Task<bool> StorageDiagnosticOutbox::reportTask(QString reason, Json fields)
{
    // Built before waiting for the lock, so the event time is that of the report and not of the
    // write.
    const Json event = buildEvent(reason, fields);
    bool stored = false;
    try {
        co_await m_core.writeLock().run([this, &reason, &event, &stored]() -> QCoro::Task<void> {
            const QString today = utcDay(m_core.clock().wallNow());
            Json days = Json::object();
            if (const auto text = m_core.rawText(QString::fromLatin1(kDaysKey))) {
                std::optional<Json> parsed = parseJson(text->toUtf8());
                if (parsed && parsed->is_object())
                    days = *parsed;
            }
            const std::string key = reason.toStdString();
            const Json todayJson = today.toStdString();
            // This catches a reason already stored today by an earlier process run, which
            // m_reasonsUsed cannot know.
            if (days.contains(key) && days.at(key) == todayJson)
                co_return;
            qint64 count = 0;
            // The count holds only for the day in "_day"; on a new day it starts from 0 again.
            if (days.contains("_day") && days.at("_day") == todayJson && days.contains("_count") && days.at("_count").is_number_integer())
                count = days.at("_count").get<qint64>();
            if (count >= kReasonsPerDay)
                co_return;
            // Reasons of earlier days are dropped, so the record does not grow from day to day.
            // With "b" and a count of 1 stored today, reporting "c" leaves "b", "c" and a count of
            // 2.
            Json kept = Json::object();
            for (auto it = days.begin(); it != days.end(); ++it) {
                if (it.key().starts_with('_') || it.value() == todayJson)
                    kept[it.key()] = it.value();
            }
            kept[key] = todayJson;
            kept["_day"] = todayJson;
            kept["_count"] = count + 1;
            Json outbox = Json::array();
            for (const Json& element : readOutbox())
                outbox.push_back(element);
            outbox.push_back(event);
            // A full outbox of 32 grows to 33 here and loses its first, oldest event.
            while (outbox.size() > std::size_t(kOutboxLimit))
                outbox.erase(outbox.begin());
            // The day record is written first, so a failure between the two writes can cost an
            // event but cannot let one in uncounted.
            try {
                if (!co_await m_core.set(QString::fromLatin1(kDaysKey), PreferenceValue(compactJsonText(kept))))
                    co_return;
                if (!co_await m_core.set(QString::fromLatin1(kOutboxKey), PreferenceValue(compactJsonText(outbox))))
                    co_return;
                stored = true;
            } catch (...) {
                // Not stored; a failed second write leaves the day counted.
            }
        });
    } catch (...) {
        stored = false;
    }
    // Spawned rather than awaited, so the caller's answer does not wait for the sink.
    if (stored && m_core.keys().diagnosticsDeliverable)
        spawn(flush(), QStringLiteral("storage diagnostics flush"));
    co_return stored;
}

Future<void> StorageDiagnosticOutbox::flush()
{
    return toFuture(flushTask());
}

QCoro::Task<void> StorageDiagnosticOutbox::flushTask()
{
    const StorageDiagnostics::Sink& installed = m_core.diagnostics().sink();
    if (!m_core.preferencesLoaded() || !installed || !m_core.keys().diagnosticsDeliverable || m_core.keys().mode == StorageKeyMode::locked)
        co_return;
    if (m_flushing) {
        // The running flush makes another pass for this caller, which picks up events stored after
        // its snapshot.
        m_flushAgain = true;
        co_return;
    }
    m_flushing = true;
    // A copy, because installSink may replace the stored sink while a delivery is suspended.
    const StorageDiagnostics::Sink sink = installed;
    do {
        // Cleared before the outbox is read, so a request that arrives during the pass is not
        // lost.
        m_flushAgain = false;
        for (const Json& event : readOutbox()) {
            bool delivered = false;
            try {
                delivered = co_await sink(event);
            } catch (...) {
                delivered = false;
            }
            // Stopping at the first refusal or exception keeps the stored order: this event and
            // those behind it wait for a later flush. The flag must be cleared here too, or later
            // flushes would return at once.
            if (!delivered) {
                m_flushing = false;
                co_return;
            }
            co_await removeDelivered(event.value("id", Json()));
        }
    } while (m_flushAgain);
    m_flushing = false;
}

QCoro::Task<void> StorageDiagnosticOutbox::removeDelivered(Json id)
{
    try {
        co_await m_core.writeLock().run([this, &id]() -> QCoro::Task<void> {
            // Read again under the lock, since events may have been appended while the sink was
            // working.
            Json remaining = Json::array();
            for (const Json& element : readOutbox()) {
                if (element.value("id", Json()) != id)
                    remaining.push_back(element);
            }
            if (remaining.empty())
                co_await m_core.remove(QString::fromLatin1(kOutboxKey));
            else
                co_await m_core.set(QString::fromLatin1(kOutboxKey), PreferenceValue(compactJsonText(remaining)));
        });
    } catch (...) {
        // The event goes again with the next flush.
    }
}
