#include "app/identity/secure_device_state_store.h"

#include "app/api/secure_storage_access.h"

SecureDeviceStateStore::SecureDeviceStateStore(SecureStorageAccess& storage)
    : m_storage(storage)
{
}

QCoro::Task<void> SecureDeviceStateStore::write(QString name, QString value)
{
    auto task = m_storage.write(std::move(name), std::move(value));
    co_await std::move(task);
}

QCoro::Task<void> SecureDeviceStateStore::remove(QString name)
{
    auto task = m_storage.remove(std::move(name));
    co_await std::move(task);
}
