#include "app/system_net/secure_storage_values.h"

#include "app/runtime/spawn.h"
#include "app/storage/secure/secure_storage_locked_error.h"
#include "app/storage/secure/secure_storage_service.h"

#include <qcoro/qcorotask.h>

namespace {

QCoro::Task<void> removeTask(Future<bool> removal, QString name)
{
    if (!co_await removal)
        throw SecureStorageLockedError(QStringLiteral("the delete of \"") + name + QStringLiteral("\" was dropped"));
}

} // namespace

SecureStorageValues::SecureStorageValues(SecureStorageService& storage)
    : m_storage(storage)
{
}

Future<std::optional<QString>> SecureStorageValues::read(const QString& name)
{
    return m_storage.read(name);
}

Future<void> SecureStorageValues::write(const QString& name, const QString& value)
{
    return m_storage.write(name, value);
}

Future<void> SecureStorageValues::remove(const QString& name)
{
    return toFuture(removeTask(m_storage.remove(name), name));
}

SecureStorageValues& SecureStorageValues::instance()
{
    static SecureStorageValues values(SecureStorageService::instance());
    return values;
}
