#pragma once

// The device identifier that names this installation to the service: loaded from secure
// storage ("device_id", cleaned), or, when there is none, taken from the key bundle when that
// bundle already names exactly this device, else derived from the hardware identifiers (the
// same machine gives the same identifier), else a random UUID. Loads and creations run one at
// a time, so concurrent first callers share one identifier.
//
// Threads: main thread only.

#include "app/storage/secure/async_lock.h"

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class SecureStorageAccess;

class DeviceIdStore {
public:
    struct Dependencies {
        SecureStorageAccess* storage = nullptr;
        // The current tenant.
        std::function<QString()> airportId;
        // The hardware UUID secure storage binds its key to; empty when there is none.
        std::function<QCoro::Task<QString>()> hardwareUuid;
        // The device-information hash; none when it cannot be read.
        std::function<std::optional<QString>()> hardwareIdHash;
    };

    struct Derived {
        QString id;
        bool random = false;
    };

    static DeviceIdStore& instance();
    explicit DeviceIdStore(Dependencies deps);

    // The identifier after load, recovery or creation.
    QCoro::Task<QString> deviceId();
    // The identifier last loaded; none before the first deviceId completes.
    const std::optional<QString>& current() const { return m_deviceId; }

    // The devices the key bundle holds entries for under the current tenant, in stored order.
    QCoro::Task<QStringList> keyBundleDeviceIds();
    QCoro::Task<Derived> deriveDeviceId();

private:
    QCoro::Task<QString> load();

    Dependencies m_deps;
    std::optional<QString> m_deviceId;
    AsyncLock m_lock;
};
