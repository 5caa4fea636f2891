#pragma once

// The system proxy code's named texts in the application's secure storage: the proxy
// backups as plain entries, the LAN credentials sealed (secure storage decides by name).
//
// Threads: main thread.

#include "app/system_net/secure_value_store.h"

class SecureStorageService;

class SecureStorageValues final : public SecureValueStore {
public:
    explicit SecureStorageValues(SecureStorageService& storage);

    Future<std::optional<QString>> read(const QString& name) override;
    Future<void> write(const QString& name, const QString& value) override;
    // Fails when a locked store dropped the delete: the entry is still there.
    Future<void> remove(const QString& name) override;

    // Over the process's secure storage.
    static SecureStorageValues& instance();

private:
    SecureStorageService& m_storage;
};
