/*
 * Copies the stored raw form of a protected value into its backup record, once storage is ready
 * for that name.
 */
#include "app/identity/protected_value_quarantine.h"

#include "app/api/secure_storage_access.h"
#include "app/runtime/app_error.h"
#include "app/storage/secure/protected_names.h"

namespace ProtectedValueQuarantine {

QCoro::Task<bool> quarantineValue(SecureStorageAccess& storage, QString name, QString reason)
{
    // In a coroutine this error reaches the caller through the awaited task, not from the call
    // itself.
    if (!ProtectedNames::isProtected(name) || ProtectedNames::isDroppableCache(name) || ProtectedNames::isIdentitySlot(name))
        throw ArgumentError(QStringLiteral("key"), QStringLiteral("not a protected state value"));
    auto ready = storage.awaitReadyFor(name);
    co_await std::move(ready);
    // The raw value is passed on undecoded, so a value that cannot be decrypted can still be kept.
    const std::optional<Json> raw = storage.preferences().rawValue(ProtectedNames::preferenceKey(name));
    if (!raw)
        co_return false;
    auto backup = storage.backupValue(name, *raw, reason);
    co_return co_await std::move(backup) == BackupWrite::written;
}

} // namespace ProtectedValueQuarantine
