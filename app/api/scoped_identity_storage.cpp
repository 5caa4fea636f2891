#include "app/api/scoped_identity_storage.h"

#include "app/api/api_errors.h"
#include "app/api/secure_storage_access.h"
#include "app/runtime/app_error.h"
#include "app/storage/secure/identity_journal_rules.h"
#include "app/storage/secure/protected_names.h"
#include "app/storage/write_chain.h"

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

QString scopedIdentityStorageTextOf(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? toQString(it->get<std::string>()) : QString();
}

} // namespace

void requireIdentitySlot(const QString& name)
{
    if (!ProtectedNames::isIdentitySlot(name))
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
        out[IdentityJournalRules::scopeKey(scopedIdentityStorageTextOf(value, tenantField), scopedIdentityStorageTextOf(value, deviceField))
                .toStdString()]
            = value;
        return out;
    }
    throw ApiStateError(QStringLiteral("unknown identity storage version"));
}

void checkWrite(const QString& slot, const QString& tenant, const QString& device, const std::optional<Json>& record)
{
    if (!record)
        return;
    const auto [tenantField, deviceField] = scopeFields(slot);
    if (!record->is_object() || scopedIdentityStorageTextOf(*record, tenantField) != tenant
        || scopedIdentityStorageTextOf(*record, deviceField) != device || !isNonEmptyText(*record, tenantField)
        || !isNonEmptyText(*record, deviceField))
        throw ApiStateError(QStringLiteral("scoped identity write mismatch"));
}

QCoro::Task<std::optional<Json>> readEntry(QString slot, QString tenant, QString device, SecureStorageAccess& storage)
{
    const std::optional<Json> stored = co_await storage.readIdentitySlot(slot);
    const Json entries = decode(stored, slot);
    const auto it = entries.find(IdentityJournalRules::scopeKey(tenant, device).toStdString());
    if (it == entries.end())
        co_return std::nullopt;
    if (!it->is_object())
        throw ApiStateError(QStringLiteral("scoped identity entry malformed"));
    const auto [tenantField, deviceField] = scopeFields(slot);
    if (scopedIdentityStorageTextOf(*it, tenantField) != tenant || scopedIdentityStorageTextOf(*it, deviceField) != device)
        throw ApiStateError(QStringLiteral("scoped identity entry mismatch"));
    co_return *it;
}

QCoro::Task<void> write(QString slot, QString tenant, QString device, Update update, SecureStorageAccess& storage)
{
    SecureStorageAccess* store = &storage;
    std::function<QCoro::Task<void>()> attempts = [slot, tenant, device, update, store]() -> QCoro::Task<void> {
        const std::string key = IdentityJournalRules::scopeKey(tenant, device).toStdString();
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
    const QString preferenceKey = ProtectedNames::preferenceKey(slot);
    const std::optional<PreferenceValue> raw0 = storage.preferences().value(preferenceKey);
    const bool isAuthOperations = slot == QLatin1String(authOperationsSlot);
    const bool pendingLogout = isAuthOperations && IdentityJournalRules::hasPendingLogout(value);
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

} // namespace ScopedIdentityStorage
