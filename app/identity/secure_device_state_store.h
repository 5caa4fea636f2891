#pragma once

// The device manager's stored names in secure storage.
//
// Threads: main thread.

#include "app/identity/device_state_store.h"

class SecureStorageAccess;

class SecureDeviceStateStore final : public DeviceStateStore {
public:
    explicit SecureDeviceStateStore(SecureStorageAccess& storage);

    QCoro::Task<void> write(QString name, QString value) override;
    QCoro::Task<void> remove(QString name) override;

private:
    SecureStorageAccess& m_storage;
};
