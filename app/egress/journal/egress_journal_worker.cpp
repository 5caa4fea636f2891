#include "app/egress/journal/egress_journal_worker.h"

#include "app/egress/journal/egress_intent.h"
#include "app/egress/journal/egress_intent_ledger_document.h"
#include "app/egress/journal/egress_journal_errors.h"
#include "app/egress/journal/egress_journal_files.h"

#include <QStringDecoder>

namespace {

constexpr qsizetype kIntentFileLimit = 65536;
constexpr qsizetype kSelectedNodeFileLimit = 4096;
constexpr qsizetype kEgressJournalWorkerMaxEntries = 32;

[[noreturn]] void formatFail(const char* message)
{
    throw EgressJournalFormatError(QLatin1StringView(message));
}

[[noreturn]] void stateFail(const char* message)
{
    throw EgressJournalStateError(QLatin1StringView(message));
}

QString egressJournalWorkerTextOf(const Json& request, const char* key)
{
    return toQString(request[key].get<std::string>());
}

bool hasText(const Json& request, const char* key)
{
    return request.contains(key) && request[key].is_string();
}

const Json& memberOrNull(const Json& request, const char* key)
{
    static const Json null;
    return request.contains(key) ? request[key] : null;
}

// Read, then once more through writer and reader, so only what the writer would write is stored.
EgressIntent normalizedIntent(const Json& request)
{
    return EgressIntent::fromJson(EgressIntent::fromJson(memberOrNull(request, "intent")).toJson());
}

SelectedNodeRecord normalizedRecord(const Json& request)
{
    return SelectedNodeRecord::fromJson(SelectedNodeRecord::fromJson(memberOrNull(request, "record")).toJson());
}

QList<EgressIntent> loadEntries(JournalSection& section)
{
    const auto bytes = section.read(kIntentFileLimit);
    return bytes ? parseIntentLedgerDocument(*bytes) : QList<EgressIntent>();
}

void storeEntries(JournalSection& section, const QList<EgressIntent>& entries)
{
    section.replace(encodeIntentLedgerDocument(entries), kIntentFileLimit, QStringLiteral("egress intent installed-file mismatch"));
}

std::optional<SelectedNodeRecord> loadRecord(JournalSection& section)
{
    const auto bytes = section.read(kSelectedNodeFileLimit);
    if (!bytes)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(*bytes);
    if (decoder.hasError() || bytes->startsWith("\xEF\xBB\xBF"))
        formatFail("selected-node record is not valid UTF-8");
    const auto json = parseJson(*bytes);
    if (!json)
        formatFail("selected-node record is not valid JSON");
    return SelectedNodeRecord::fromJson(*json);
}

Json readIntents(JournalSection& section)
{
    Json result = Json::array();
    for (const EgressIntent& intent : loadEntries(section))
        result.push_back(intent.toJson());
    return result;
}

Json writeNew(JournalSection& section, const Json& request)
{
    const EgressIntent intent = normalizedIntent(request);
    if (intent.phase != TransactionalEgressHostPhase::pending || intent.generationId)
        stateFail("new egress intent must start in pending phase");
    QList<EgressIntent> entries = loadEntries(section);
    for (const EgressIntent& entry : entries) {
        if (entry.operationId == intent.operationId)
            stateFail("duplicate egress intent operation_id");
    }
    if (entries.size() >= kEgressJournalWorkerMaxEntries)
        stateFail("egress intent ledger is full");
    entries.append(intent);
    storeEntries(section, entries);
    return nullptr;
}

bool sameIdentity(const EgressIntent& stored, const EgressIntent& next)
{
    return stored.scopeId == next.scopeId && stored.configFingerprint == next.configFingerprint && stored.stableNodeId == next.stableNodeId
        && stored.accountScope == next.accountScope && stored.airportScope == next.airportScope
        && stored.protocolScope == next.protocolScope && stored.dialAddress == next.dialAddress;
}

Json replace(JournalSection& section, const Json& request)
{
    if (!hasText(request, "expected_operation_id"))
        formatFail("invalid journal replace request");
    const QString expected = egressJournalWorkerTextOf(request, "expected_operation_id");
    const EgressIntent intent = normalizedIntent(request);
    QList<EgressIntent> entries = loadEntries(section);
    for (EgressIntent& entry : entries) {
        if (entry.operationId != expected)
            continue;
        if (intent.operationId != expected || !sameIdentity(entry, intent) || !EgressIntent::canReplace(entry, intent))
            break;
        entry = intent;
        storeEntries(section, entries);
        return nullptr;
    }
    stateFail("egress intent replacement identity mismatch");
}

Json remove(JournalSection& section, const Json& request)
{
    const EgressIntent intent = EgressIntent::fromJson(memberOrNull(request, "intent"));
    QList<EgressIntent> entries = loadEntries(section);
    const auto found = std::find_if(
        entries.begin(), entries.end(), [&intent](const EgressIntent& entry) { return entry.operationId == intent.operationId; });
    if (found == entries.end() || !found->sameEntry(intent))
        stateFail("refusing to clear a different egress intent");
    entries.erase(found);
    if (entries.isEmpty())
        section.clear();
    else
        storeEntries(section, entries);
    return nullptr;
}

Json selectedWrite(JournalSection& section, const Json& request)
{
    const SelectedNodeRecord record = normalizedRecord(request);
    section.replace(compactJson(record.toJson()), kSelectedNodeFileLimit, QStringLiteral("selected-node installed-file mismatch"));
    return nullptr;
}

Json selectedRemove(JournalSection& section, const Json& request)
{
    const SelectedNodeRecord record = SelectedNodeRecord::fromJson(memberOrNull(request, "record"));
    const auto stored = loadRecord(section);
    if (!stored || compactJson(stored->toJson()) != compactJson(record.toJson()))
        stateFail("selected-node record changed before removal");
    section.clear();
    return nullptr;
}

Json dispatch(JournalSection& section, const QString& operation, const Json& request)
{
    if (operation == QLatin1StringView("read"))
        return readIntents(section);
    if (operation == QLatin1StringView("selected_read")) {
        const auto record = loadRecord(section);
        return record ? record->toJson() : Json(nullptr);
    }
    if (operation == QLatin1StringView("write_new"))
        return writeNew(section, request);
    if (operation == QLatin1StringView("replace"))
        return replace(section, request);
    if (operation == QLatin1StringView("remove"))
        return remove(section, request);
    if (operation == QLatin1StringView("selected_write"))
        return selectedWrite(section, request);
    if (operation == QLatin1StringView("selected_remove"))
        return selectedRemove(section, request);
    formatFail("unknown journal worker operation");
}

Json failureReply(const char* type, const QString& message)
{
    Json reply = Json::object();
    reply["ok"] = false;
    reply["type"] = type;
    reply["message"] = toJson(message);
    return reply;
}

Json failureReplyOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const EgressJournalFormatError& error) {
        return failureReply("format", QStringLiteral("FormatException: ") + error.message());
    } catch (const EgressJournalStateError& error) {
        return failureReply("state", QStringLiteral("StateError: ") + error.message());
    } catch (const EgressJournalFileSystemError& error) {
        Json reply = failureReply("filesystem", QStringLiteral("FileSystemException: ") + error.fullText());
        reply["path"] = error.path() ? toJson(*error.path()) : Json(nullptr);
        return reply;
    } catch (const std::exception& error) {
        return failureReply("other", QString::fromUtf8(error.what()));
    } catch (...) {
        return failureReply("other", QStringLiteral("unknown journal worker error"));
    }
}

} // namespace

std::optional<Json> egressJournalWorkerMain(const Json& request, const EgressJournalWorkerContext& context)
{
    if (!request.is_object())
        return std::nullopt;
    try {
        const bool isRead = hasText(request, "operation")
            && (egressJournalWorkerTextOf(request, "operation") == QLatin1StringView("read")
                || egressJournalWorkerTextOf(request, "operation") == QLatin1StringView("selected_read"));
        if (!isRead && !hasText(request, "operation"))
            formatFail("invalid journal worker request");
        if (!hasText(request, "path")) {
            if (isRead)
                throw std::invalid_argument("journal read request has no text path");
            formatFail("invalid journal worker request");
        }
        EgressJournalFiles files(EgressJournalFiles::Options { context.wallMicros, context.pause, {}, {}, {} });
        const QString operation = egressJournalWorkerTextOf(request, "operation");
        std::optional<Json> reply;
        try {
            Json result = files.runLockedJournalSection(
                egressJournalWorkerTextOf(request, "path"), [&](JournalSection& section) { return dispatch(section, operation, request); });
            reply = Json::object();
            (*reply)["ok"] = true;
            (*reply)["result"] = std::move(result);
        } catch (...) {
            reply = failureReplyOf(std::current_exception());
        }
        // Files set aside are named in the reply, so the main thread can log them.
        if (!files.quarantined().isEmpty()) {
            Json names = Json::array();
            for (const QByteArray& name : files.quarantined())
                names.push_back(name.toStdString());
            (*reply)["quarantined"] = std::move(names);
        }
        return reply;
    } catch (...) {
        return failureReplyOf(std::current_exception());
    }
}
