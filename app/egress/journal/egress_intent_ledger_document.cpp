#include "app/egress/journal/egress_intent_ledger_document.h"

#include "app/egress/journal/egress_journal_errors.h"

#include <QSet>
#include <QStringDecoder>

namespace {

constexpr qsizetype kMaxEntries = 32;
constexpr qsizetype kMaxDocumentBytes = 65536;

bool egressIntentLedgerDocumentIsStrictUtf8(const QByteArray& bytes)
{
    // A byte-order mark is no part of a JSON text.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return false;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(bytes);
    return !decoder.hasError();
}

} // namespace

QList<EgressIntent> parseIntentLedgerDocument(const QByteArray& bytes)
{
    if (!egressIntentLedgerDocumentIsStrictUtf8(bytes))
        throw EgressJournalFormatError(QStringLiteral("egress intent ledger is not valid UTF-8"));
    const std::optional<Json> document = parseJson(bytes);
    if (!document)
        throw EgressJournalFormatError(QStringLiteral("egress intent ledger is not valid JSON"));
    if (!document->is_object())
        throw EgressJournalFormatError(QStringLiteral("egress intent ledger must be an object"));
    const auto version = document->find("schema_version");
    const auto entries = document->find("entries");
    if (document->size() != 2 || version == document->end() || !version->is_number_integer() || *version != 1 || entries == document->end()
        || !entries->is_array())
        throw EgressJournalFormatError(QStringLiteral("unsupported egress intent ledger schema"));
    if (qsizetype(entries->size()) > kMaxEntries)
        throw EgressJournalFormatError(QStringLiteral("egress intent ledger is oversized"));

    QList<EgressIntent> intents;
    for (const Json& entry : *entries)
        intents.append(EgressIntent::fromJson(entry));
    QSet<QString> seen;
    for (const EgressIntent& intent : intents) {
        if (seen.contains(intent.operationId))
            throw EgressJournalFormatError(QStringLiteral("duplicate egress intent operation_id"));
        seen.insert(intent.operationId);
    }
    return intents;
}

QByteArray encodeIntentLedgerDocument(const QList<EgressIntent>& intents)
{
    Json entries = Json::array();
    for (const EgressIntent& intent : intents)
        entries.push_back(intent.toJson());
    Json document = Json::object();
    document["schema_version"] = 1;
    document["entries"] = std::move(entries);
    QByteArray bytes = compactJson(document);
    if (bytes.size() > kMaxDocumentBytes)
        throw EgressJournalStateError(QStringLiteral("egress intent ledger exceeds size limit"));
    return bytes;
}
