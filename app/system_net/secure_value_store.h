#pragma once

// The texts the system proxy code keeps in secure storage (the proxy backups, the LAN
// credentials), by name. Protected names are sealed by the store; the backup names are
// plain entries.
//
// Threads: main thread.

#include "app/runtime/future.h"

#include <QString>

#include <optional>

class SecureValueStore {
public:
    virtual ~SecureValueStore() = default;
    virtual Future<std::optional<QString>> read(const QString& name) = 0;
    virtual Future<void> write(const QString& name, const QString& value) = 0;
    virtual Future<void> remove(const QString& name) = 0;
};
