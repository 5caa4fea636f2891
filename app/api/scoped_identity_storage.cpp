#include "app/api/scoped_identity_storage.h"

#include "app/api/api_errors.h"
#include "app/api/secure_storage_access.h"
#include "app/platform/crypto.h"
#include "app/runtime/app_error.h"
#include "app/storage/write_chain.h"

#include <QStringList>

#include <memory>

namespace ScopedIdentityStorage {

namespace {

WriteChain& identityWriteChain()
{
    static WriteChain chain;
    return chain;
}

std::pair<const char*, const char*> scopeFields(const QString& slot)
{
    if (slot == QLatin1String(pendingOperationSlot))
        return { "airport_id", "device_id" };
    return { "airport", "device" };
}

bool isNonEmptyText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

QString textOf(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? toQString(it->get<std::string>()) : QString();
}

// (tenant, device) of an entry key that is the JSON text of two non-empty texts.
std::optional<std::pair<QString, QString>> parseEntryKey(const std::string& key)
{
    const std::optional<Json> parsed = parseJson(key);
    if (!parsed || !parsed->is_array() || parsed->size() != 2)
        return std::nullopt;
    const Json& a = (*parsed)[0];
    const Json& b = (*parsed)[1];
    if (!a.is_string() || !b.is_string() || a.get_ref<const std::string&>().empty() || b.get_ref<const std::string&>().empty())
        return std::nullopt;
    return std::make_pair(toQString(a.get<std::string>()), toQString(b.get<std::string>()));
}

// Repairs a mutation record's operations; none when the record goes. dropped counts what went.
std::optional<Json> repairOperations(const Json& record, const QString& tenant, const QString& device, int& dropped)
{
    const auto ops = record.find("operations");
    if (ops == record.end() || !ops->is_object()) {
        dropped += 1;
        return std::nullopt;
    }
    Json kept = Json::object();
    int before = dropped;
    for (auto it = ops->begin(); it != ops->end(); ++it) {
        const Json& op = it.value();
        const bool ok = op.is_object() && (!op.contains("request_fingerprint") || op["request_fingerprint"] == it.key())
            && (!op.contains("airport_id") || op["airport_id"] == tenant.toStdString())
            && (!op.contains("device_id") || op["device_id"] == device.toStdString());
        if (ok)
            kept[it.key()] = op;
        else
            dropped += 1;
    }
    if (dropped == before)
        return record;
    if (kept.empty())
        return std::nullopt;
    Json copy = record;
    copy["operations"] = kept;
    return copy;
}

QString authOperationKey(const Json& entry)
{
    Json pair = Json::array({ entry["airport"], entry["device"] });
    return Crypto::hex(Crypto::sha256(compactJson(pair)));
}

} // namespace

QString scopeKey(const QString& tenant, const QString& device)
{
    return compactJsonText(Json::array({ tenant.toStdString(), device.toStdString() }));
}

void requireIdentitySlot(const QString& name)
{
    static const QStringList identitySlots { QString::fromLatin1(pendingOperationSlot), QString::fromLatin1(keyBundleSlot),
        QString::fromLatin1(authOperationsSlot), QString::fromLatin1(desktopQrLoginSlot), QString::fromLatin1(mutationOperationsSlot) };
    if (!identitySlots.contains(name))
        throw ArgumentError(QStringLiteral("slot"), QStringLiteral("invalid identity storage slot"));
}

Json decode(const std::optional<Json>& stored, const QString& slot)
{
    if (!stored)
        return Json::object();
    const Json& value = *stored;
    const auto version = value.find("storage_version");
    if (version != value.end() && *version == 2 && value.contains("entries") && value["entries"].is_object())
        return value["entries"];
    if (version == value.end()) {
        const auto [tenantField, deviceField] = scopeFields(slot);
        if (!isNonEmptyText(value, tenantField) || !isNonEmptyText(value, deviceField))
            throw ApiStateError(QStringLiteral("scoped identity storage malformed"));
        Json out = Json::object();
        out[scopeKey(textOf(value, tenantField), textOf(value, deviceField)).toStdString()] = value;
        return out;
    }
    throw ApiStateError(QStringLiteral("unknown identity storage version"));
}

void checkWrite(const QString& slot, const QString& tenant, const QString& device, const std::optional<Json>& record)
{
    if (!record)
        return;
    const auto [tenantField, deviceField] = scopeFields(slot);
    if (!record->is_object() || textOf(*record, tenantField) != tenant || textOf(*record, deviceField) != device
        || !isNonEmptyText(*record, tenantField) || !isNonEmptyText(*record, deviceField))
        throw ApiStateError(QStringLiteral("scoped identity write mismatch"));
}

QCoro::Task<std::optional<Json>> readEntry(QString slot, QString tenant, QString device, SecureStorageAccess& storage)
{
    const std::optional<Json> stored = co_await storage.readIdentitySlot(slot);
    const Json entries = decode(stored, slot);
    const auto it = entries.find(scopeKey(tenant, device).toStdString());
    if (it == entries.end())
        co_return std::nullopt;
    if (!it->is_object())
        throw ApiStateError(QStringLiteral("scoped identity entry malformed"));
    const auto [tenantField, deviceField] = scopeFields(slot);
    if (textOf(*it, tenantField) != tenant || textOf(*it, deviceField) != device)
        throw ApiStateError(QStringLiteral("scoped identity entry mismatch"));
    co_return *it;
}

QCoro::Task<void> write(QString slot, QString tenant, QString device, Update update, SecureStorageAccess& storage)
{
    SecureStorageAccess* store = &storage;
    std::function<QCoro::Task<void>()> attempts = [slot, tenant, device, update, store]() -> QCoro::Task<void> {
        const std::string key = scopeKey(tenant, device).toStdString();
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::optional<Json> current = co_await store->readIdentitySlot(slot);
            Json entries = decode(current, slot);
            std::optional<Json> record;
            if (entries.contains(key) && entries[key].is_object())
                record = entries[key];
            const std::optional<Json> next = update(record);
            checkWrite(slot, tenant, device, next);
            if (next)
                entries[key] = *next;
            else
                entries.erase(key);
            std::optional<Json> value;
            if (!entries.empty())
                value = Json { { "storage_version", 2 }, { "entries", entries } };
            if (co_await commitIdentitySlot(slot, value, true, current, *store))
                co_return;
        }
        throw ApiStateError(QStringLiteral("identity storage changed during write"));
    };
    // Built outside the co_await: g++ 12 destroys some temporaries of a co_await expression twice.
    const Future<void> done = identityWriteChain().run<void>(std::move(attempts));
    co_await done;
}

QCoro::Task<bool> commitIdentitySlot(
    QString slot, std::optional<Json> value, bool compare, std::optional<Json> expected, SecureStorageAccess& storage)
{
    requireIdentitySlot(slot);
    co_await storage.awaitReadyFor(slot);
    const QString preferenceKey = QStringLiteral("secure_") + slot;
    const std::optional<PreferenceValue> raw0 = storage.preferences().value(preferenceKey);
    const bool isAuthOperations = slot == QLatin1String(authOperationsSlot);
    const bool pendingLogout = isAuthOperations && hasPendingLogout(value);
    if (pendingLogout)
        co_await storage.syncLogoutRevocationFlag(value);
    std::optional<QString> sealed;
    if (value)
        sealed = storage.seal(compactJsonText(*value), preferenceKey);

    auto conflict = std::make_shared<bool>(false);
    SecureStorageAccess* store = &storage;
    std::function<QCoro::Task<void>()> step = [=]() -> QCoro::Task<void> {
        PreferencesStore& prefs = store->preferences();
        if (compare) {
            co_await store->reloadIdentityStorage();
            const std::optional<PreferenceValue> raw = prefs.value(preferenceKey);
            const std::optional<Json> stored = raw ? store->decryptJson(*raw, preferenceKey) : std::nullopt;
            if ((!stored && raw && raw != raw0) || !jsonDeepEquals(stored, expected)) {
                *conflict = true;
                co_return;
            }
        } else if (store->identitySlotsStale()) {
            co_await store->reloadIdentityStorage();
        }
        co_await store->markQuarantineSuperseded(slot);
        bool written = false;
        try {
            if (sealed)
                written = co_await prefs.set(preferenceKey, PreferenceValue(*sealed));
            else
                written = co_await prefs.remove(preferenceKey);
            // Removing a name that is already gone leaves the slot as wanted.
            if (!sealed && !written && !prefs.contains(preferenceKey))
                written = true;
        } catch (...) {
            written = false;
        }
        if (!written) {
            try {
                co_await store->reloadIdentityStorage();
            } catch (...) {
            }
            throw ApiStateError(QStringLiteral("identity storage commit failed"));
        }
    };
    const Future<void> committed = storage.runInWriteQueue(std::move(step));
    co_await committed;
    if (*conflict)
        co_return false;
    if (isAuthOperations && !pendingLogout)
        co_await storage.syncLogoutRevocationFlag(value);
    co_return true;
}

bool jsonDeepEquals(const Json& a, const Json& b)
{
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !jsonDeepEquals(it.value(), *other))
                return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!jsonDeepEquals(a[i], b[i]))
                return false;
        return true;
    }
    return a == b;
}

bool jsonDeepEquals(const std::optional<Json>& a, const std::optional<Json>& b)
{
    if (!a || !b)
        return !a && !b;
    return jsonDeepEquals(*a, *b);
}

bool hasPendingLogout(const std::optional<Json>& authOperations)
{
    if (!authOperations || !authOperations->is_object())
        return false;
    for (const Json& op : *authOperations)
        if (op.is_object() && op.value("action", Json()) == "auth.logout")
            return true;
    return false;
}

std::optional<Repair> parseIdentityJournal(const QString& slot, const Json& value)
{
    const bool isMutation = slot == QLatin1String(mutationOperationsSlot);
    if (slot == QLatin1String(pendingOperationSlot) || slot == QLatin1String(keyBundleSlot) || isMutation) {
        const auto [tenantField, deviceField] = scopeFields(slot);
        const auto version = value.find("storage_version");
        if (version == value.end()) {
            if (!isNonEmptyText(value, tenantField) || !isNonEmptyText(value, deviceField))
                return Repair { QStringLiteral("malformed_root"), std::nullopt, 0 };
            if (!isMutation)
                return std::nullopt;
            int dropped = 0;
            std::optional<Json> repaired = repairOperations(value, textOf(value, tenantField), textOf(value, deviceField), dropped);
            if (dropped == 0)
                return std::nullopt;
            return Repair { QStringLiteral("malformed_entry"), repaired, dropped };
        }
        if (*version != 2)
            return Repair { QStringLiteral("unknown_version"), std::nullopt, 0 };
        const auto entries = value.find("entries");
        if (entries == value.end() || !entries->is_object())
            return Repair { QStringLiteral("malformed_root"), std::nullopt, 0 };
        int dropped = 0;
        Json kept = Json::object();
        for (auto it = entries->begin(); it != entries->end(); ++it) {
            const auto scope = parseEntryKey(it.key());
            const Json& record = it.value();
            if (!scope || !record.is_object() || textOf(record, tenantField) != scope->first
                || textOf(record, deviceField) != scope->second) {
                dropped += 1;
                continue;
            }
            if (!isMutation) {
                kept[it.key()] = record;
                continue;
            }
            if (std::optional<Json> repaired = repairOperations(record, scope->first, scope->second, dropped))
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
        return Repair { QStringLiteral("malformed_entry"), repaired, dropped };
    }
    if (slot == QLatin1String(authOperationsSlot)) {
        if (!value.is_object())
            return Repair { QStringLiteral("malformed_root"), std::nullopt, 0 };
        int dropped = 0;
        Json kept = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            const Json& e = it.value();
            const bool ok = e.is_object() && e.value("id", Json()).is_string() && e.value("key_id", Json()).is_string()
                && e.value("airport", Json()).is_string() && e.value("device", Json()).is_string()
                && QString::fromStdString(it.key()) == authOperationKey(e);
            if (ok)
                kept[it.key()] = e;
            else
                dropped += 1;
        }
        if (dropped == 0)
            return std::nullopt;
        return Repair { QStringLiteral("malformed_entry"), kept.empty() ? std::nullopt : std::optional<Json>(kept), dropped };
    }
    return std::nullopt;
}

namespace {

Json scopedRecords(const std::optional<Json>& value)
{
    Json out = Json::object();
    if (!value || !value->is_object())
        return out;
    if (value->contains("storage_version")) {
        const auto entries = value->find("entries");
        if ((*value)["storage_version"] == 2 && entries != value->end() && entries->is_object())
            for (auto it = entries->begin(); it != entries->end(); ++it)
                if (it.value().is_object())
                    out[it.key()] = it.value();
        return out;
    }
    if ((*value).value("airport", Json()).is_string() && (*value).value("device", Json()).is_string())
        out[scopeKey(textOf(*value, "airport"), textOf(*value, "device")).toStdString()] = *value;
    return out;
}

} // namespace

Merge mergeIdentityOperationJournals(
    const std::optional<Json>& current, const std::optional<Json>& older, qint64 maxAgeSeconds, qint64 nowSeconds)
{
    Merge result;
    Json records = scopedRecords(current);
    const Json olderRecords = scopedRecords(older);
    for (auto it = olderRecords.begin(); it != olderRecords.end(); ++it) {
        const Json& oldRecord = it.value();
        const auto oldOps = oldRecord.find("operations");
        if (oldOps == oldRecord.end() || !oldOps->is_object())
            continue;
        const bool haveCurrent = records.contains(it.key());
        Json ops = Json::object();
        if (haveCurrent && records[it.key()].value("operations", Json()).is_object())
            ops = records[it.key()]["operations"];
        int added = 0;
        for (auto op = oldOps->begin(); op != oldOps->end(); ++op) {
            if (ops.contains(op.key()))
                continue;
            const Json created = op.value().is_object() ? op.value().value("operation_created_at", Json()) : Json();
            if (created.is_number_integer() && nowSeconds - created.get<qint64>() <= maxAgeSeconds) {
                ops[op.key()] = op.value();
                ++added;
                ++result.mergedCount;
            } else {
                ++result.droppedOld;
            }
        }
        if (added > 0) {
            Json copy = haveCurrent ? records[it.key()] : oldRecord;
            copy["operations"] = ops;
            records[it.key()] = copy;
        }
    }
    Json kept = Json::object();
    for (auto it = records.begin(); it != records.end(); ++it) {
        const Json ops = it.value().value("operations", Json());
        if (ops.is_object() && ops.empty())
            continue;
        kept[it.key()] = it.value();
    }
    if (!kept.empty())
        result.merged = Json { { "storage_version", 2 }, { "entries", kept } };
    return result;
}

} // namespace ScopedIdentityStorage
