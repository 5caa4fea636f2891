#include "app/log/operational_error_outbox.h"

#include "app/log/encrypted_log_file.h"
#include "app/log/error_journal.h"
#include "app/log/log_record.h"
#include "app/log/outbox_file.h"
#include "app/log/secure_logger.h"
#include "app/log/telemetry_event.h"
#include "app/platform/crypto.h"
#include "app/runtime/app_error.h"
#include "app/runtime/clock.h"
#include "app/runtime/worker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const char* const kOutboxTypes[] = { "operational_error", "connection_session_start", "connection_session_connected",
    "connection_session_failed", "connection_session_ended" };

bool isOutboxType(const Json& value)
{
    if (!value.is_string())
        return false;
    for (const char* type : kOutboxTypes)
        if (value.get_ref<const std::string&>() == type)
            return true;
    return false;
}

bool isSafeIdValue(const Json& value)
{
    return value.is_string() && isSafeId(toQString(value.get<std::string>()));
}

// The file work below runs on a worker, one operation at a time (the chain): it touches no
// application object and hands what the main thread must log back in its answer.
struct PendingSet {
    Json events = Json::object();
    bool quarantined = false; // the file was over the size limit and was set aside
};

PendingSet readPendingSet(const QString& path, const QByteArray& key, qint64 nowMs)
{
    OutboxFile::recover(path);
    PendingSet set;
    Json& pending = set.events;
    QFileInfo info(path);
    if (!info.exists())
        return set;
    if (info.size() > OperationalErrorOutbox::kHardSizeLimit) {
        QFile::rename(path, path + QStringLiteral(".overflow.") + QString::number(nowMs));
        set.quarantined = true;
        return set;
    }
    for (const QString& text : EncryptedLogFile::readRecords(path, key)) {
        try {
            const std::optional<Json> record = parseJson(text.toStdString());
            if (!record || !record->is_object())
                continue;
            const Json version = record->value("v", Json());
            const Json op = record->value("op", Json());
            const Json body = record->value("event", Json());
            if (version == Json(2)) {
                const Json id = record->value("event_id", Json());
                if (!isSafeIdValue(id))
                    continue;
                const std::string& eventId = id.get_ref<const std::string&>();
                if (op == Json("ack")) {
                    pending.erase(eventId);
                } else if (op == Json("put") && body.is_object()) {
                    Json event = OperationalErrorOutbox::validateOperationalEvent(body);
                    if (event["event_id"] == id)
                        pending[eventId] = std::move(event);
                }
            } else if (version == Json(1)) {
                const Json trace = record->value("trace_id", Json());
                if (!isSafeIdValue(trace))
                    continue;
                const Json type = record->value("event_type", Json());
                auto matches = [&](const Json& event) {
                    return event.value("trace_id", Json()) == trace && (!type.is_string() || event.value("event_type", Json()) == type);
                };
                if (op == Json("ack")) {
                    for (auto it = pending.begin(); it != pending.end();)
                        it = matches(it.value()) ? pending.erase(it) : std::next(it);
                } else if (op == Json("put") && body.is_object()) {
                    Json event = OperationalErrorOutbox::validateOperationalEvent(body);
                    if (matches(event)) {
                        const std::string eventId = event["event_id"].get<std::string>();
                        pending[eventId] = std::move(event);
                    }
                }
            }
        } catch (...) {
            // One unreadable record never costs the others.
        }
    }
    return set;
}

void appendRecord(const QString& path, const Json& record, const QByteArray& key)
{
    OutboxFile::append(path, encryptLogRecord(compactJsonText(record), key).toLatin1() + '\n');
}

void compact(const QString& path, const Json& pending, const QByteArray& key)
{
    QFileInfo info(path);
    if (!info.exists() || info.size() < OperationalErrorOutbox::kCompactionSize)
        return;
    QByteArray content;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        Json record = Json::object();
        record["v"] = 2;
        record["op"] = "put";
        record["event_id"] = it.key();
        record["event"] = it.value();
        content += encryptLogRecord(compactJsonText(record), key).toLatin1() + '\n';
    }
    OutboxFile::replace(path, content);
}

} // namespace

OperationalErrorOutbox::OperationalErrorOutbox(KeySource key, std::optional<QString> path)
    : m_file(QString::fromLatin1(kFileName), std::move(key), std::move(path), QStringLiteral("outbox"),
        QStringLiteral("operational error outbox"))
{
}

OperationalErrorOutbox& OperationalErrorOutbox::instance()
{
    static OperationalErrorOutbox* outbox = [] {
        auto* created = new OperationalErrorOutbox([] { return ErrorJournal::instance().key(); }); // lives until exit
        // A session event reported on the way out (the disconnect at quit) still reaches the file.
        qAddPostRoutine([] { instance().m_files.finishAtExit(); });
        return created;
    }();
    return *outbox;
}

Json OperationalErrorOutbox::validateOperationalEvent(const Json& event)
{
    if (!event.is_object())
        throw ArgumentError(QStringLiteral("event"), QStringLiteral("operational error event must be an object"));
    if (!isSafeIdValue(event.value("trace_id", Json())))
        throw ArgumentError(QStringLiteral("event.trace_id"), QStringLiteral("invalid operational error trace id"));
    if (!isOutboxType(event.value("event_type", Json())))
        throw ArgumentError(QStringLiteral("event.event_type"), QStringLiteral("unsupported operational error event type"));
    Json copy = parseJsonOrThrow(compactJsonStd(event));
    const Json id = copy.value("event_id", Json());
    if (id.is_null() || (id.is_string() && id.get_ref<const std::string&>().empty())) {
        copy["event_id"]
            = legacyOutboxEventId(toQString(copy["trace_id"].get<std::string>()), toQString(copy["event_type"].get<std::string>()))
                  .toStdString();
    } else if (!isSafeIdValue(id)) {
        throw ArgumentError(QStringLiteral("event.event_id"), QStringLiteral("invalid operational error event id"));
    }
    if (compactJsonStd(copy).size() > std::size_t(kMaxEventBytes))
        throw ArgumentError(QStringLiteral("event"), QStringLiteral("operational error event exceeds 16 KiB"));
    return copy;
}

QString OperationalErrorOutbox::legacyOutboxEventId(const QString& traceId, const QString& eventType)
{
    QByteArray input = QByteArrayLiteral("tarnwell/client-event/outbox-legacy/v1");
    input += '\0';
    input += traceId.toUtf8();
    input += '\0';
    input += eventType.toUtf8();
    return QStringLiteral("legacy-") + Crypto::hex(Crypto::sha256(input)).left(48);
}

std::optional<QString> OperationalErrorOutbox::filePath()
{
    return m_file.filePath();
}

template <typename R> Future<R> OperationalErrorOutbox::onFile(std::function<R(const QString& path, const QByteArray& key)> work)
{
    Completer<R> answer;
    const Future<void> queued = m_chain.run<void>([this, work, answer]() {
        return queueOnFile([this, work, answer](const QString& path, const QByteArray& key) {
            forwardOutcome(m_files.run([work, path, key] { return work(path, key); }), answer);
        });
    });
    // No key or no path: the work never ran, and the operation fails with the reason.
    queued.onReady([queued, answer]() mutable {
        if (queued.hasError())
            answer.fail(queued.error());
    });
    return answer.future();
}

QCoro::Task<void> OperationalErrorOutbox::queueOnFile(std::function<void(const QString& path, const QByteArray& key)> enqueue)
{
    const QByteArray key = co_await m_file.requireKey();
    const QString path = m_file.requirePath();
    enqueue(path, key);
}

namespace {

void noteQuarantine(bool quarantined)
{
    if (quarantined)
        appLog(QStringLiteral("OperationalErrorOutbox: quarantined oversized encrypted outbox"));
}

enum class Put { added, alreadyPending, full };
struct PutOutcome {
    Put put = Put::added;
    bool quarantined = false;
};

QCoro::Task<void> answerPut(Future<PutOutcome> done)
{
    const PutOutcome outcome = co_await done;
    noteQuarantine(outcome.quarantined);
    if (outcome.put == Put::full)
        throw AppError(QStringLiteral("outbox_full"), QStringLiteral("operational error outbox is full"));
}

} // namespace

Future<void> OperationalErrorOutbox::put(const Json& event)
{
    Json valid;
    try {
        valid = validateOperationalEvent(event);
    } catch (...) {
        return Future<void>::failed(std::current_exception());
    }
    // The connect path reports here: the reading, appending and syncing stay off the main thread.
    const qint64 nowMs = Clock::instance().wallNowMs();
    return toFuture(answerPut(onFile<PutOutcome>([valid, nowMs](const QString& path, const QByteArray& key) {
        PendingSet set = readPendingSet(path, key, nowMs);
        Json& pending = set.events;
        Json event = valid;
        const std::string id = event["event_id"].get<std::string>();
        if (pending.contains(id))
            return PutOutcome { Put::alreadyPending, set.quarantined };
        if (pending.size() >= std::size_t(kMaxPending))
            return PutOutcome { Put::full, set.quarantined };
        Json record = Json::object();
        record["v"] = 2;
        record["op"] = "put";
        record["event_id"] = id;
        record["event"] = event;
        appendRecord(path, record, key);
        pending[id] = std::move(event);
        compact(path, pending, key);
        return PutOutcome { Put::added, set.quarantined };
    })));
}

Future<void> OperationalErrorOutbox::ack(const QString& eventId)
{
    if (!isSafeId(eventId))
        return Future<void>::failed(std::make_exception_ptr(ArgumentError(QStringLiteral("eventId"), QStringLiteral("invalid eventId"))));
    const qint64 nowMs = Clock::instance().wallNowMs();
    const Future<bool> done = onFile<bool>([id = eventId.toStdString(), nowMs](const QString& path, const QByteArray& key) {
        PendingSet set = readPendingSet(path, key, nowMs);
        if (!set.events.contains(id))
            return set.quarantined;
        appendRecord(path, Json { { "v", 2 }, { "op", "ack" }, { "event_id", id } }, key);
        set.events.erase(id);
        compact(path, set.events, key);
        return set.quarantined;
    });
    Completer<void> answer;
    done.onReady([done, answer]() mutable {
        if (done.hasError()) {
            answer.fail(done.error());
            return;
        }
        noteQuarantine(done.result());
        answer.complete();
    });
    return answer.future();
}

Future<std::vector<Json>> OperationalErrorOutbox::readPending(int limit)
{
    const int wanted = std::clamp(limit, 1, 100);
    const qint64 nowMs = Clock::instance().wallNowMs();
    const Future<PendingSet> read
        = onFile<PendingSet>([nowMs](const QString& path, const QByteArray& key) { return readPendingSet(path, key, nowMs); });
    Completer<std::vector<Json>> answer;
    read.onReady([read, answer, wanted]() mutable {
        if (read.hasError()) {
            answer.fail(read.error());
            return;
        }
        const PendingSet& set = read.result();
        noteQuarantine(set.quarantined);
        std::vector<Json> out;
        for (auto it = set.events.begin(); it != set.events.end() && int(out.size()) < wanted; ++it)
            out.push_back(it.value());
        answer.complete(std::move(out));
    });
    return answer.future();
}

Future<void> OperationalErrorOutbox::clear()
{
    Completer<void> answer;
    // Needs no key; queued on the chain all the same, so it keeps its place among the others.
    const Future<void> queued = m_chain.run<void>(std::function<Future<void>()>([this, answer]() mutable {
        const std::optional<QString> path = filePath();
        if (!path)
            answer.complete();
        else
            forwardOutcome(m_files.run([path = *path] { OutboxFile::removeWithCompanions(path); }), answer);
        return Future<void>::ready();
    }));
    queued.onReady([queued, answer]() mutable {
        if (queued.hasError())
            answer.fail(queued.error());
    });
    return answer.future();
}
