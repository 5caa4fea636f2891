#pragma once

// The device identifier that names this installation to the service: loaded from secure
// storage ("device_id", cleaned), or, when there is none, taken from the key bundle when that
// bundle already names exactly this device, else derived from the hardware identifiers (the
// same machine gives the same identifier), else a random UUID. Replacements are reported as
// storage diagnostic events, told apart by the tag of the last stored identifier
// ("storage_meta_v1_device_id_tag").
//
// While the user has waived the hardware identity (key mode "legacy_waived") and "device_id"
// cannot be read, a provisional identifier ("device_id_provisional") stands in and
// "device_id" is not written. Once the waiver has ended, the next load settles it: it stays
// while the values stored under the waiver may still open; otherwise "device_id" becomes the
// current, the provisional or the key bundle's identifier and the provisional one goes.
//
// Loads run one at a time, so concurrent first callers share one identifier; one settlement
// and one probe of the waived values run at a time, concurrent callers share them.
//
// Threads: main thread only.

#include "app/identity/waived_value_probe.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/storage/secure/async_lock.h"
#include "app/storage/secure/secure_storage_types.h"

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
        Clock* clock = nullptr; // default: the process clock
    };

    struct Derived {
        QString id;
        bool random = false;
    };

    static constexpr char kTagKey[] = "storage_meta_v1_device_id_tag";

    static DeviceIdStore& instance();
    explicit DeviceIdStore(Dependencies deps);

    // The identifier after load, recovery or creation, and settlement. Throws
    // SecureStorageLockedError (and the store's readiness errors) when it cannot be had.
    QCoro::Task<QString> deviceId();
    // The identifier last loaded; none before the first deviceId completes.
    const std::optional<QString>& current() const { return m_deviceId; }

    // Whether a provisional identifier left from a waiver still waits to be settled: the
    // waiver has ended and "device_id_provisional" is stored, or kept in quarantine.
    bool needsProvisionalSettle() const;

    // The devices the key bundle holds entries for under the current tenant (an empty one
    // read as the built-in default), in stored order. Only SecureStorageLockedError passes;
    // any other failure gives none.
    QCoro::Task<QStringList> keyBundleDeviceIds();
    // The same for tenant; every failure of the read passes.
    QCoro::Task<QStringList> keyBundleDeviceIdsFor(QString tenant);
    QCoro::Task<Derived> deriveDeviceId();
    // What the values stored under the waiver are now; one probe at a time.
    Future<WaivedValueProbe> probeWaivedValues();
    // 8 hex digits tagging id; none while the store has no tag key.
    std::optional<QString> deviceIdTag(const QString& id) const;

private:
    QCoro::Task<QString> load();
    QCoro::Task<QString> provisionalDeviceId();
    QCoro::Task<QString> recoverOrCreateDeviceId(SecureReadResult read);
    Future<QString> settleProvisional(QString id);
    QCoro::Task<QString> settle(QString id);
    QCoro::Task<WaivedValueProbe> probe();
    QCoro::Task<WaivedValueState> probeKeptValue(QString name);
    QCoro::Task<void> writeDeviceIdTag(QString id);
    QString tenant() const;
    std::optional<QString> storedTag() const;
    bool preferenceExists(const QString& key) const;
    bool hasPendingQuarantineRecord(const QString& name) const;
    std::optional<QString> primaryQuarantinedRaw(const QString& name) const;

    Dependencies m_deps;
    std::optional<QString> m_deviceId;
    AsyncLock m_lock;
    std::optional<Future<QString>> m_settlement;
    std::optional<Future<WaivedValueProbe>> m_probe;
};
