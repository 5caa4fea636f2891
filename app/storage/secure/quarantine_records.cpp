#include "app/storage/secure/quarantine_records.h"

#include "app/platform/crypto.h"
#include "app/storage/secure/json_fields.h"
#include "app/storage/secure/protected_names.h"

namespace QuarantineRecords {

namespace {

qint64 rawCharacters(const Json& record)
{
    qint64 total = 0;
    if (const auto own = JsonFields::text(record, "raw"))
        total += own->size();
    const auto more = record.find("more");
    if (more != record.end() && more->is_array()) {
        for (const Json& entry : *more) {
            if (entry.is_object())
                total += JsonFields::text(entry, "raw").value_or(QString()).size();
        }
    }
    return total;
}

} // namespace

QString recordKey(const QString& name)
{
    return (ProtectedNames::isIdentitySlot(name) ? QStringLiteral("identity_quarantine_v1_") : QStringLiteral("storage_unreadable_v1_"))
        + name;
}

QString rawText(const Json& raw)
{
    if (raw.is_string())
        return toQString(raw.get<std::string>());
    return compactJsonText(raw);
}

QString rawType(const Json& raw)
{
    switch (raw.type()) {
    case Json::value_t::string:
        return QStringLiteral("string");
    case Json::value_t::boolean:
        return QStringLiteral("bool");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return QStringLiteral("int");
    case Json::value_t::number_float:
        return QStringLiteral("double");
    case Json::value_t::array:
        return QStringLiteral("list");
    case Json::value_t::object:
        return QStringLiteral("map");
    default:
        return QStringLiteral("null");
    }
}

QString rawFormat(const Json& raw)
{
    if (!raw.is_string())
        return QStringLiteral("non_string");
    const QString text = toQString(raw.get<std::string>());
    if (text.startsWith(QLatin1String("ENCv3:")))
        return QStringLiteral("ENCv3");
    if (text.startsWith(QLatin1String("ENCv2:")))
        return QStringLiteral("ENCv2");
    if (text.startsWith(QLatin1String("ENC:")))
        return QStringLiteral("ENCv1");
    return QStringLiteral("other");
}

QString sha256Hex(const QString& text)
{
    return Crypto::hex(Crypto::sha256(text.toUtf8()));
}

bool hasExpired(qint64 quarantinedAt, qint64 now)
{
    return now - quarantinedAt >= kMaxAgeSeconds;
}

QList<QuarantinedRaw> parseRaws(const Json& record)
{
    QList<QuarantinedRaw> out;
    if (!record.is_object())
        return out;
    if (const auto raw = JsonFields::text(record, "raw"))
        out << QuarantinedRaw { *raw, JsonFields::text(record, "raw_sha256").value_or(sha256Hex(*raw)), JsonFields::texts(record, "tried"),
            true, JsonFields::integer(record, "quarantined_at") };
    const auto more = record.find("more");
    if (more != record.end() && more->is_array()) {
        for (const Json& entry : *more) {
            if (!entry.is_object())
                continue;
            if (const auto raw = JsonFields::text(entry, "raw"))
                out << QuarantinedRaw { *raw, JsonFields::text(entry, "raw_sha256").value_or(sha256Hex(*raw)),
                    JsonFields::texts(entry, "tried"), false, JsonFields::integer(entry, "quarantined_at") };
        }
    }
    return out;
}

bool isOpen(const Json& record)
{
    return record.is_object() && !record.contains("reset_at") && !parseRaws(record).isEmpty();
}

std::optional<Json> decode(const std::optional<Json>& stored)
{
    return JsonFields::objectOfText(stored);
}

std::optional<QString> largeClass(const Json& record)
{
    const QList<QuarantinedRaw> raws = parseRaws(record);
    qsizetype earlier = 0;
    for (const QuarantinedRaw& raw : raws)
        earlier += raw.primary ? 0 : 1;
    if (earlier > kLargeCopies)
        return QStringLiteral("copies");
    if (rawCharacters(record) > kLargeCharacters)
        return QStringLiteral("bytes");
    return std::nullopt;
}

Json build(const std::optional<Json>& existing, const QString& name, const Json& raw, const QString& reason, const QStringList& triedIds,
    bool merge, const StoreFacts& facts)
{
    const QString text = rawText(raw);
    const QString sha = sha256Hex(text);
    const qint64 count = existing && existing->is_object() ? JsonFields::integer(*existing, "count").value_or(0) : 0;
    std::optional<QString> replaced;

    if (merge && existing && existing->is_object() && !existing->contains("reset_at")) {
        const Json& record = *existing;
        const bool history = ProtectedNames::keepsHistory(name);
        const QList<QuarantinedRaw> raws = parseRaws(record);
        std::optional<QuarantinedRaw> primary;
        for (const QuarantinedRaw& candidate : raws) {
            if (candidate.primary) {
                primary = candidate;
                break;
            }
        }
        const bool superseded = record.contains("superseded_at");
        const bool primaryExpired = primary && (!primary->quarantinedAt || hasExpired(*primary->quarantinedAt, facts.now));
        const bool keep = history ? !raws.isEmpty() : (primary && primary->sha == sha && !superseded && !primaryExpired);
        if (!history && !keep && primary && !superseded)
            replaced = primary->sha;
        if (keep) {
            Json copy = record;
            copy["count"] = count + 1;
            copy["last_reason"] = toJson(reason);
            copy["last_quarantined_at"] = facts.now;
            copy["last_raw_sha256"] = toJson(sha);
            bool held = false;
            for (const QuarantinedRaw& candidate : raws)
                held = held || candidate.sha == sha;
            if (history && !held) {
                Json more = Json::array();
                const auto old = record.find("more");
                if (old != record.end() && old->is_array()) {
                    for (const Json& entry : *old) {
                        if (entry.is_object() && JsonFields::text(entry, "raw"))
                            more.push_back(entry);
                    }
                }
                more.push_back(Json { { "raw", toJson(text) }, { "raw_sha256", toJson(sha) }, { "quarantined_at", facts.now },
                    { "reason", toJson(reason) }, { "tried", JsonFields::textList(triedIds) } });
                copy["more"] = more;
                if (name != QLatin1String("payment_plan_order_submission_fences")) {
                    while (copy["more"].size() > std::size_t(kHistoryLimit)
                        || (copy["more"].size() > 1 && rawCharacters(copy) > kHistoryCharacterLimit))
                        copy["more"].erase(copy["more"].begin());
                }
            }
            return copy;
        }
    }

    Json record = Json::object();
    record["version"] = 1;
    record["slot"] = toJson(name);
    record["reason"] = toJson(reason);
    record["quarantined_at"] = facts.now;
    record["count"] = count + 1;
    record["mode"] = toJson(facts.modeText);
    // Names a key-encryption key; the key modes of this build never have one.
    record["kid"] = "-";
    record["host_class"] = toJson(facts.hostClass);
    record["raw_type"] = toJson(rawType(raw));
    record["raw_format"] = toJson(rawFormat(raw));
    record["raw_length"] = qint64(text.toUtf8().size());
    record["raw_sha256"] = toJson(sha);
    record["raw"] = toJson(text);
    record["tried"] = JsonFields::textList(triedIds);
    if (replaced)
        record["replaced_raw_sha256"] = toJson(*replaced);
    return record;
}

} // namespace QuarantineRecords
