/*
 * Keeps one sealed document with at most one pending batch of closed flows, the newest
 * acknowledged record keys and the account scope that owns them. Each change loads the document,
 * checks it and writes it back whole, as a task queued on m_chain, so changes do not overlap.
 * Tasks call loadTask() directly, because load() would queue behind the very task awaiting it.
 * storePending() puts a batch in, replacePending() swaps it, and acknowledgePending() removes it
 * and keeps its record keys.
 */
#include "app/log/flow_observability_outbox.h"

#include "app/log/encrypted_log_file.h"
#include "app/log/error_journal.h"
#include "app/log/log_record.h"
#include "app/log/outbox_file.h"
#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/runtime/app_error.h"
#include "app/runtime/clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

[[noreturn]] void failWith(const char* code, const char* message)
{
    throw AppError(QString::fromLatin1(code), QString::fromLatin1(message));
}

bool isLowerHex32(const QString& text)
{
    if (text.size() != 32)
        return false;
    for (QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

QString flowObservabilityOutboxTextOf(const Json& value)
{
    return value.is_string() ? toQString(value.get<std::string>()) : QString();
}

Json keysJson(const QStringList& keys)
{
    Json out = Json::array();
    for (const QString& k : keys)
        out.push_back(k.toStdString());
    return out;
}

QStringList newestKeys(QStringList keys)
{
    // Keys are kept oldest first, so the cut is at the front: a limit of three would turn a, b, c,
    // d into b, c, d.
    if (keys.size() > FlowObservabilityOutbox::kMaxKeys)
        keys = keys.mid(keys.size() - FlowObservabilityOutbox::kMaxKeys);
    return keys;
}

} // namespace

FlowObservabilityOutbox::FlowObservabilityOutbox(KeySource key, std::optional<QString> path)
    : m_file(QString::fromLatin1(kFileName), std::move(key), std::move(path), QStringLiteral("flow_outbox"),
        QStringLiteral("flow observability outbox"))
{
}

FlowObservabilityOutbox& FlowObservabilityOutbox::instance()
{
    // The journal is looked up at each request for the key, so no reference to a particular
    // journal is held here.
    static FlowObservabilityOutbox* outbox = new FlowObservabilityOutbox([] { return ErrorJournal::instance().key(); }); // lives until exit
    return *outbox;
}

bool FlowObservabilityOutbox::isFlowId(const QString& text)
{
    return isLowerHex32(text);
}

bool FlowObservabilityOutbox::isAccountScopeId(const QString& text)
{
    return isLowerHex32(text);
}

bool FlowObservabilityOutbox::isFlowRecordKey(const QString& text)
{
    // A record key is a flow id, a colon and a revision from 1 to 4294967295, the largest unsigned
    // 32-bit value. After a valid id ":7" passes, while ":0" and ":4294967296" do not. The plus
    // sign is refused separately because toLongLong() accepts it; a negative number fails the
    // range check.
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0 || !isFlowId(text.left(colon)))
        return false;
    const QString revision = text.mid(colon + 1);
    bool ok = false;
    const qint64 r = revision.toLongLong(&ok, 10);
    return ok && !revision.startsWith(QLatin1Char('+')) && r >= 1 && r <= 4294967295LL;
}

bool FlowObservabilityOutbox::isValidPayloadId(const QString& text)
{
    // The first character must be a letter or digit: "a-1" passes, "-a1" does not.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_.:-]*$"));
    return !text.isEmpty() && text.size() <= 36 && pattern.match(text).hasMatch();
}

QString FlowObservabilityOutbox::flowAccountScope(const QString& airportId, const QString& userId)
{
    const QString airport = airportId.trimmed();
    const QString user = userId.trimmed();
    if (airport.isEmpty() || user.isEmpty())
        throw ArgumentError(QStringLiteral("airportId"), QStringLiteral("airportId and userId must be non-empty"));
    // The zero bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would give
    // the same digest. The cut to 32 hex digits keeps 128 of its 256 bits and gives the length
    // isAccountScopeId() asks for.
    QByteArray input = QByteArrayLiteral("tarnwell/flow-observability/account/v2");
    input += '\0';
    input += airport.toUtf8();
    input += '\0';
    input += user.toUtf8();
    return Crypto::hex(Crypto::sha256(input)).left(32);
}

qint64 FlowObservabilityOutbox::revisionOf(const Json& value)
{
    // Unsigned values are tested first because is_number_integer() is true for them too, and a
    // very large one would not fit qint64. Whatever is missing, not an integer or out of range
    // counts as revision 1: 7 stays 7, while 0, 4294967296 and null become 1.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 4294967295u ? qint64(value.get<std::uint64_t>()) : 1;
    if (value.is_number_integer()) {
        const qint64 r = value.get<qint64>();
        return r >= 1 && r <= 4294967295LL ? r : 1;
    }
    return 1;
}

// Throws ArgumentError at the first broken rule, else answers a copy whose record keys are filled
// in. Validating that copy again changes nothing, which lets loadTask() pass a stored batch
// through the same check.
Json FlowObservabilityOutbox::validatePendingFlowBatch(const Json& batch)
{
    if (!batch.is_object())
        throw ArgumentError(QStringLiteral("batch"), QStringLiteral("flow batch must be an object"));
    const Json payload = batch.value("payload_id", Json());
    if (!payload.is_string() || !isValidPayloadId(flowObservabilityOutboxTextOf(payload)))
        throw ArgumentError(
            QStringLiteral("batch.payload_id"), QStringLiteral("invalid payload id: ") + QString::fromStdString(payload.dump()));
    const Json events = batch.value("events", Json());
    if (!events.is_array() || events.empty() || events.size() > std::size_t(kMaxEvents))
        throw ArgumentError(QStringLiteral("batch.events"), QStringLiteral("flow batch must hold 1 to 200 events"));
    const Json flowIds = batch.value("flow_ids", Json());
    if (!flowIds.is_array() || flowIds.size() != events.size())
        throw ArgumentError(QStringLiteral("batch.flow_ids"), QStringLiteral("flow ids do not match the events"));
    // Record keys may be absent or null, and are then derived from the events; when given, each
    // must equal the derived key at its position.
    const Json recordKeys = batch.value("record_keys", Json());
    if (!recordKeys.is_null() && (!recordKeys.is_array() || recordKeys.size() != events.size()))
        throw ArgumentError(QStringLiteral("batch.record_keys"), QStringLiteral("record keys do not match the events"));
    const Json scope = batch.value("account_scope", Json());
    if (!scope.is_string() || !isAccountScopeId(flowObservabilityOutboxTextOf(scope)))
        throw ArgumentError(QStringLiteral("batch.account_scope"), QStringLiteral("invalid account scope"));
    Json expected = Json::array();
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Json& event = events[i];
        const QString index = QString::number(i);
        const QString flowId = flowObservabilityOutboxTextOf(flowIds[i]);
        // value() throws on anything but an object, so such an event gets a null close time here
        // and is refused by the check below.
        const Json close = event.is_object() ? event.value("close_unix_ms", Json()) : Json();
        if (!event.is_object() || !flowIds[i].is_string() || !isFlowId(flowId) || event.value("flow_id", Json()) != flowIds[i]
            || !close.is_number() || !(close.get<double>() > 0))
            throw ArgumentError(QStringLiteral("batch.events"), QStringLiteral("invalid closed flow at index ") + index);
        // An event with record_revision 3 gets its flow id followed by ":3"; one without a
        // revision gets ":1".
        const QString key = flowId + QLatin1Char(':') + QString::number(revisionOf(event.value("record_revision", Json())));
        const Json stored = recordKeys.is_null() ? Json(key.toStdString()) : recordKeys[i];
        if (!stored.is_string() || flowObservabilityOutboxTextOf(stored) != key || !isFlowRecordKey(key))
            throw ArgumentError(QStringLiteral("batch.record_keys"), QStringLiteral("invalid flow record key at index ") + index);
        expected.push_back(key.toStdString());
    }
    Json copy = batch;
    copy["record_keys"] = std::move(expected);
    // Measured after the keys are filled in, because derived keys lengthen the text that will be
    // stored.
    if (qint64(compactJsonStd(copy).size()) > kMaxBatchBytes)
        throw ArgumentError(QStringLiteral("batch"), QStringLiteral("flow observability batch exceeds size limit"));
    return copy;
}

std::optional<QString> FlowObservabilityOutbox::filePath()
{
    return m_file.filePath();
}

Future<FlowOutboxState> FlowObservabilityOutbox::load()
{
    return m_chain.run<FlowOutboxState>([this]() { return loadTask(); });
}

QCoro::Task<FlowOutboxState> FlowObservabilityOutbox::loadTask()
{
    // The key first: a key that cannot be read says nothing about the file.
    const QByteArray key = co_await m_file.requireKey();
    const QString path = m_file.requirePath();
    // Comes before the existence check, so that the file judged below is the one recovery leaves
    // behind.
    OutboxFile::recover(path);
    FlowOutboxState state;
    QFile file(path);
    // No file is a normal start: nothing pending, no keys and no scope.
    if (!file.exists())
        co_return state;
    // Checked before reading, so an oversized file is not pulled into memory.
    if (file.size() > kHardFileBytes)
        failWith("flow_outbox_hard_limit", "flow observability outbox exceeds hard size limit");
    if (!file.open(QIODevice::ReadOnly))
        failWith("flow_outbox_read", "flow observability outbox cannot be read");
    const QString text = QString::fromUtf8(file.readAll()).trimmed();
    file.close();
    const std::optional<QString> plain = decryptLogRecord(text, key);
    if (!plain) {
        // Sealed under a key this process no longer has: it can never open again, and keeping
        // it in place would fail every later load. Set it aside and start empty.
        const QString aside = path + QStringLiteral(".unreadable.") + QString::number(Clock::instance().wallNowMs());
        // If the file cannot be moved, the load fails instead of answering an empty state, since
        // the next write would then replace the records still in it.
        if (!QFile::rename(path, aside))
            failWith("flow_outbox_auth_failed", "flow observability outbox authentication failed");
        appLog(QStringLiteral("[FlowObservability] outbox did not open under the current key; set aside"));
        co_return state;
    }
    const Json doc = parseJsonOrThrow(plain->toStdString());
    if (!doc.is_object() || doc.value("v", Json()) != Json(1))
        failWith("flow_outbox_unsupported", "unsupported flow observability outbox state");
    const Json scopeValue = doc.value("account_scope", Json());
    const bool scopeValid = scopeValue.is_string() && isAccountScopeId(flowObservabilityOutboxTextOf(scopeValue));
    const Json pendingValue = doc.value("pending", Json());
    const bool hasPending = pendingValue.is_object();
    // A pending batch counts only when the document's scope is valid and the batch names the same
    // one. One that names another scope is left out of the state, and the document's scope is then
    // not taken either.
    const bool matches = !hasPending || (scopeValid && pendingValue.value("account_scope", Json()) == scopeValue);
    if (hasPending && matches)
        state.pending = validatePendingFlowBatch(pendingValue);
    Json keys = doc.value("acknowledged_record_keys", Json());
    // Without record keys the list of flow ids is used. An entry with no colon is taken as
    // revision 1, and entries that still do not form a record key are dropped.
    if (keys.is_null())
        keys = doc.value("acknowledged_flow_ids", Json());
    if (keys.is_array()) {
        for (const Json& entry : keys) {
            if (!entry.is_string())
                continue;
            QString k = flowObservabilityOutboxTextOf(entry);
            if (!k.contains(QLatin1Char(':')))
                k += QStringLiteral(":1");
            if (isFlowRecordKey(k))
                state.keys.append(k);
        }
    }
    state.keys = newestKeys(state.keys);
    // A scope that cannot be relied on is replaced by the legacy marker when the document held a
    // batch or keys. storeTask() then refuses a batch of another owner as long as keys remain;
    // with no keys left, the new owner takes over.
    if (scopeValid && matches)
        state.scope = flowObservabilityOutboxTextOf(scopeValue);
    else if (!pendingValue.is_null() || !state.keys.isEmpty())
        state.scope = QString::fromLatin1(kLegacyScope);
    co_return state;
}

void FlowObservabilityOutbox::writeState(
    const std::optional<Json>& pending, const QStringList& keys, const std::optional<QString>& scope, const QByteArray& key)
{
    // Derived from the record keys, so both lists have the same length and order; a flow
    // acknowledged as ":1" and ":2" has its id here twice.
    Json flowIds = Json::array();
    for (const QString& k : keys)
        flowIds.push_back(k.section(QLatin1Char(':'), 0, 0).toStdString());
    Json doc = Json::object();
    doc["v"] = 1;
    doc["pending"] = pending ? *pending : Json();
    doc["acknowledged_flow_ids"] = std::move(flowIds);
    doc["acknowledged_record_keys"] = keysJson(keys);
    doc["account_scope"] = scope ? Json(scope->toStdString()) : Json();
    const QString text = compactJsonText(doc);
    // The limit applies to the plain text, and a document over it throws before the file is
    // touched, so the previous state stays.
    if (qint64(text.toUtf8().size()) > kMaxDocumentBytes)
        failWith("flow_outbox_size", "flow observability outbox exceeds size limit");
    const QString path = m_file.requirePath();
    OutboxFile::replace(path, encryptLogRecord(text, key).toLatin1() + '\n');
}

Future<void> FlowObservabilityOutbox::storePending(const Json& batch)
{
    Json valid;
    try {
        // Checked before queueing, and reported through the future rather than thrown. The task
        // gets the validated copy, so later changes to the caller's batch do not reach it.
        valid = validatePendingFlowBatch(batch);
    } catch (...) {
        return Future<void>::failed(std::current_exception());
    }
    return m_chain.run<void>([this, valid]() { return storeTask(valid); });
}

QCoro::Task<void> FlowObservabilityOutbox::storeTask(Json batch)
{
    const FlowOutboxState state = co_await loadTask();
    const QByteArray key = co_await m_file.requireKey();
    const QString owner = flowObservabilityOutboxTextOf(batch["account_scope"]);
    // Another owner is refused only while a batch or keys remain; an empty outbox passes to the
    // new scope.
    if (state.scope && *state.scope != owner && (state.pending || !state.keys.isEmpty()))
        failWith("flow_outbox_scope_changed", "flow observability account scope changed");
    if (!state.pending) {
        writeState(batch, state.keys, owner, key);
        co_return;
    }
    // Storing the pending batch again succeeds without a write. Both sides have been through
    // validatePendingFlowBatch(), so a repeat that leaves out its record keys still compares equal
    // to the stored one.
    if (compactJsonStd(*state.pending) != compactJsonStd(batch))
        failWith("flow_outbox_other_pending", "a different flow observability batch is pending");
}

Future<void> FlowObservabilityOutbox::acknowledgePending(const QString& payloadId)
{
    if (!isValidPayloadId(payloadId))
        return Future<void>::failed(
            std::make_exception_ptr(ArgumentError(QStringLiteral("payloadId"), QStringLiteral("invalid payloadId"))));
    return m_chain.run<void>([this, payloadId]() { return acknowledgeTask(payloadId); });
}

QCoro::Task<void> FlowObservabilityOutbox::acknowledgeTask(QString payloadId)
{
    const FlowOutboxState state = co_await loadTask();
    const QByteArray key = co_await m_file.requireKey();
    // With nothing pending the call succeeds, so an acknowledgement may be repeated; one that
    // names another batch than the pending one fails.
    if (!state.pending)
        co_return;
    if (flowObservabilityOutboxTextOf(state.pending->value("payload_id", Json())) != payloadId)
        failWith("flow_outbox_ack_mismatch", "flow acknowledgement does not match pending batch");
    QStringList keys = state.keys;
    // A key already known keeps its place: a:1 with a batch of a:1 and b:1 gives a:1, b:1.
    for (const Json& k : state.pending->value("record_keys", Json::array()))
        if (!keys.contains(flowObservabilityOutboxTextOf(k)))
            keys.append(flowObservabilityOutboxTextOf(k));
    // One write removes the batch and records its keys, so no stored state lacks both.
    writeState(std::nullopt, newestKeys(keys), state.scope, key);
}

Future<void> FlowObservabilityOutbox::replacePending(const QString& oldPayloadId, const Json& batch)
{
    Json valid;
    try {
        valid = validatePendingFlowBatch(batch);
    } catch (...) {
        return Future<void>::failed(std::current_exception());
    }
    return m_chain.run<void>([this, oldPayloadId, valid]() { return replaceTask(oldPayloadId, valid); });
}

QCoro::Task<void> FlowObservabilityOutbox::replaceTask(QString oldPayloadId, Json batch)
{
    const FlowOutboxState state = co_await loadTask();
    const QByteArray key = co_await m_file.requireKey();
    // The swap happens only if the batch the caller started from is still pending and the new one
    // has the same owner. An acknowledgement or a clear queued earlier thus makes it fail instead
    // of bringing a finished batch back.
    if (!state.pending || flowObservabilityOutboxTextOf(state.pending->value("payload_id", Json())) != oldPayloadId || !state.scope
        || *state.scope != flowObservabilityOutboxTextOf(batch["account_scope"]))
        failWith("flow_outbox_replace_changed", "flow pending batch changed during redaction");
    writeState(batch, state.keys, state.scope, key);
}

Future<void> FlowObservabilityOutbox::clear()
{
    return m_chain.run<void>([this]() { return clearTask(); });
}

QCoro::Task<void> FlowObservabilityOutbox::clearTask()
{
    // Neither key nor content is needed, so an outbox that fails to load can still be cleared. The
    // acknowledged keys and the scope go with the file.
    const std::optional<QString> path = filePath();
    if (!path)
        co_return;
    OutboxFile::removeWithCompanions(*path);
}
