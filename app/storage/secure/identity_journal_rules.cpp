#include "app/storage/secure/identity_journal_rules.h"

#include "app/platform/crypto.h"

#include <QList>

namespace IdentityJournalRules {

namespace {

const QString kPendingOperation = QStringLiteral("security_client_identity_pending_operation");
const QString kKeyBundle = QStringLiteral("security_client_identity_key_bundle");
const QString kAuthOperations = QStringLiteral("security_client_identity_auth_operations");
const QString kMutationOperations = QStringLiteral("security_client_mutation_operations");

std::optional<QString> identityJournalRulesNonEmptyText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    return toQString(it->get<std::string>());
}

bool absentOrEqual(const Json& object, const char* key, const std::string& expected)
{
    const auto it = object.find(key);
    return it == object.end() || (it->is_string() && it->get<std::string>() == expected);
}

struct ScopeFields {
    const char* tenant;
    const char* device;
};

ScopeFields scopeFieldsOf(const QString& slot)
{
    if (slot == kPendingOperation)
        return { "airport_id", "device_id" };
    return { "airport", "device" };
}

// The record of (tenant, device) with its invalid operations taken out; none when nothing
// is left. dropped counts what went.
std::optional<Json> repairOperations(const Json& record, const std::string& tenant, const std::string& device, int& dropped)
{
    const auto operations = record.find("operations");
    if (operations == record.end() || !operations->is_object()) {
        dropped += 1;
        return std::nullopt;
    }
    Json kept = Json::object();
    int lost = 0;
    for (auto it = operations->begin(); it != operations->end(); ++it) {
        const Json& operation = it.value();
        if (operation.is_object() && absentOrEqual(operation, "request_fingerprint", it.key())
            && absentOrEqual(operation, "airport_id", tenant) && absentOrEqual(operation, "device_id", device))
            kept[it.key()] = operation;
        else
            ++lost;
    }
    dropped += lost;
    if (lost == 0)
        return record;
    if (kept.empty())
        return std::nullopt;
    Json copy = record;
    copy["operations"] = kept;
    return copy;
}

std::optional<IdentitySlotProblem> checkScopedJournal(const QString& slot, const Json& value)
{
    const ScopeFields fields = scopeFieldsOf(slot);
    const bool repairsOperations = slot == kMutationOperations;
    if (!value.contains("storage_version")) {
        const auto tenant = identityJournalRulesNonEmptyText(value, fields.tenant);
        const auto device = identityJournalRulesNonEmptyText(value, fields.device);
        if (!tenant || !device)
            return IdentitySlotProblem { QStringLiteral("malformed_root"), std::nullopt, 0 };
        if (!repairsOperations)
            return std::nullopt;
        int dropped = 0;
        std::optional<Json> repaired = repairOperations(value, tenant->toStdString(), device->toStdString(), dropped);
        if (dropped == 0)
            return std::nullopt;
        return IdentitySlotProblem { QStringLiteral("malformed_entry"), repaired, dropped };
    }
    if (value.at("storage_version") != Json(2))
        return IdentitySlotProblem { QStringLiteral("unknown_version"), std::nullopt, 0 };
    const auto entries = value.find("entries");
    if (entries == value.end() || !entries->is_object())
        return IdentitySlotProblem { QStringLiteral("malformed_root"), std::nullopt, 0 };
    Json kept = Json::object();
    int dropped = 0;
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        const auto scope = parseJournalEntryKey(toQString(it.key()));
        const Json& record = it.value();
        if (!scope || !record.is_object() || identityJournalRulesNonEmptyText(record, fields.tenant) != scope->first
            || identityJournalRulesNonEmptyText(record, fields.device) != scope->second) {
            ++dropped;
            continue;
        }
        if (!repairsOperations) {
            kept[it.key()] = record;
            continue;
        }
        if (std::optional<Json> repaired = repairOperations(record, scope->first.toStdString(), scope->second.toStdString(), dropped))
            kept[it.key()] = *repaired;
    }
    if (dropped == 0)
        return std::nullopt;
    std::optional<Json> repaired;
    if (!kept.empty()) {
        Json copy = value;
        copy["entries"] = kept;
        repaired = copy;
    }
    return IdentitySlotProblem { QStringLiteral("malformed_entry"), repaired, dropped };
}

bool isWrappedAuthJournal(const Json& value)
{
    const auto version = value.find("storage_version");
    const auto entries = value.find("entries");
    return value.size() == 2 && version != value.end() && *version == Json(2) && entries != value.end() && entries->is_object();
}

std::optional<IdentitySlotProblem> checkAuthOperations(const Json& value)
{
    const Json entries = authJournalEntries(value);
    Json kept = Json::object();
    int dropped = 0;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const Json& entry = it.value();
        bool valid = entry.is_object();
        for (const char* key : { "id", "key_id", "airport", "device" })
            valid = valid && entry.contains(key) && entry.at(key).is_string();
        if (valid) {
            valid = it.key()
                == authJournalKey(toQString(entry.at("airport").get<std::string>()), toQString(entry.at("device").get<std::string>()))
                       .toStdString();
        }
        if (valid)
            kept[it.key()] = entry;
        else
            ++dropped;
    }
    if (dropped == 0)
        return std::nullopt;
    return IdentitySlotProblem { QStringLiteral("malformed_entry"), kept.empty() ? std::nullopt : std::optional<Json>(kept), dropped };
}

// The records of a journal by scope key, in stored order.
QList<QPair<std::string, Json>> scopedRecords(const std::optional<Json>& value)
{
    QList<QPair<std::string, Json>> out;
    if (!value || !value->is_object())
        return out;
    if (value->contains("storage_version")) {
        const auto entries = value->find("entries");
        if (value->at("storage_version") != Json(2) || entries == value->end() || !entries->is_object())
            return out;
        for (auto it = entries->begin(); it != entries->end(); ++it) {
            if (it.value().is_object())
                out.append({ it.key(), it.value() });
        }
        return out;
    }
    const auto airport = value->find("airport");
    const auto device = value->find("device");
    if (airport != value->end() && airport->is_string() && device != value->end() && device->is_string())
        out.append({ scopeKey(toQString(airport->get<std::string>()), toQString(device->get<std::string>())).toStdString(), *value });
    return out;
}

} // namespace

QString scopeKey(const QString& tenant, const QString& device)
{
    return compactJsonText(Json::array({ toJson(tenant), toJson(device) }));
}

std::optional<QPair<QString, QString>> parseJournalEntryKey(const QString& key)
{
    const std::optional<Json> parsed = parseJson(key.toUtf8());
    if (!parsed || !parsed->is_array() || parsed->size() != 2)
        return std::nullopt;
    const Json& tenant = parsed->at(0);
    const Json& device = parsed->at(1);
    if (!tenant.is_string() || !device.is_string() || tenant.get<std::string>().empty() || device.get<std::string>().empty())
        return std::nullopt;
    return QPair<QString, QString>(toQString(tenant.get<std::string>()), toQString(device.get<std::string>()));
}

std::optional<IdentitySlotProblem> parseIdentityJournal(const QString& slot, const Json& value)
{
    if (slot == kPendingOperation || slot == kKeyBundle || slot == kMutationOperations) {
        if (!value.is_object())
            return IdentitySlotProblem { QStringLiteral("malformed_root"), std::nullopt, 0 };
        return checkScopedJournal(slot, value);
    }
    if (slot == kAuthOperations) {
        if (!value.is_object())
            return IdentitySlotProblem { QStringLiteral("malformed_root"), std::nullopt, 0 };
        return checkAuthOperations(value);
    }
    return std::nullopt;
}

IdentityJournalMerge mergeIdentityOperationJournals(
    const std::optional<Json>& current, const std::optional<Json>& older, qint64 maxAgeSeconds, qint64 now)
{
    IdentityJournalMerge result;
    QList<QPair<std::string, Json>> records = scopedRecords(current);
    for (const auto& [scope, olderRecord] : scopedRecords(older)) {
        const auto olderOperations = olderRecord.find("operations");
        if (olderOperations == olderRecord.end() || !olderOperations->is_object())
            continue;
        qsizetype at = -1;
        for (qsizetype i = 0; i < records.size(); ++i) {
            if (records.at(i).first == scope)
                at = i;
        }
        Json operations = Json::object();
        if (at >= 0) {
            const auto own = records.at(at).second.find("operations");
            if (own != records.at(at).second.end() && own->is_object())
                operations = *own;
        }
        int added = 0;
        for (auto it = olderOperations->begin(); it != olderOperations->end(); ++it) {
            if (operations.contains(it.key()))
                continue;
            const Json& operation = it.value();
            const auto created = operation.is_object() ? operation.find("operation_created_at") : operation.end();
            if (operation.is_object() && created != operation.end() && created->is_number_integer()
                && now - created->get<qint64>() <= maxAgeSeconds) {
                operations[it.key()] = operation;
                ++added;
            } else {
                ++result.droppedOld;
            }
        }
        result.mergedCount += added;
        if (added > 0) {
            Json record = at >= 0 ? records.at(at).second : olderRecord;
            record["operations"] = operations;
            if (at >= 0)
                records[at].second = record;
            else
                records.append({ scope, record });
        }
    }
    Json entries = Json::object();
    for (const auto& [scope, record] : records) {
        const auto operations = record.find("operations");
        if (operations != record.end() && operations->is_object() && operations->empty())
            continue;
        entries[scope] = record;
    }
    if (!entries.empty())
        result.merged = Json { { "storage_version", 2 }, { "entries", entries } };
    return result;
}

Json authJournalEntries(const std::optional<Json>& journal)
{
    if (!journal || !journal->is_object())
        return Json::object();
    if (isWrappedAuthJournal(*journal))
        return journal->at("entries");
    return *journal;
}

std::optional<Json> authJournalValue(const Json& entries)
{
    if (!entries.is_object() || entries.empty())
        return std::nullopt;
    return entries;
}

QString authJournalKey(const QString& tenant, const QString& device)
{
    return Crypto::hex(Crypto::sha256(scopeKey(tenant, device).toUtf8()));
}

bool hasPendingLogout(const std::optional<Json>& authOperations)
{
    for (const Json& entry : authJournalEntries(authOperations)) {
        if (entry.is_object() && entry.contains("action") && entry.at("action") == Json("auth.logout"))
            return true;
    }
    return false;
}

} // namespace IdentityJournalRules
