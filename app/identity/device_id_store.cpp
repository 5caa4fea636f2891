#include "app/identity/device_id_store.h"

#include "app/api/airport_service.h"
#include "app/api/scoped_identity_storage.h"
#include "app/api/secure_storage_access.h"
#include "app/diagnostics/secure_logger.h"
#include "app/identity/device_fingerprint.h"
#include "app/identity/device_id_rules.h"
#include "app/storage/secure/hardware_id_provider.h"
#include "app/storage/secure/secure_storage_locked_error.h"

namespace {

const QString kDeviceIdName = QStringLiteral("device_id");

} // namespace

DeviceIdStore& DeviceIdStore::instance()
{
    static DeviceIdStore store([] {
        Dependencies deps;
        deps.storage = &SecureStorageAccess::production();
        deps.airportId = [] { return AirportService::instance().airportId(); };
        deps.hardwareUuid = []() -> QCoro::Task<QString> {
            // The one Linux hardware source secure storage binds to.
            Future<HardwareIdentity> read = HardwareIdProvider::instance().readOnce();
            std::optional<HardwareIdentity> identity;
            try {
                identity = co_await read;
            } catch (const std::exception&) {
                identity.reset();
            }
            co_return identity && identity->isOk() ? identity->value.value_or(QString()) : QString();
        };
        deps.hardwareIdHash = [] { return DeviceFingerprint::instance().hardwareIdHash(); };
        return deps;
    }());
    return store;
}

DeviceIdStore::DeviceIdStore(Dependencies deps)
    : m_deps(std::move(deps))
{
}

QCoro::Task<QString> DeviceIdStore::deviceId()
{
    co_return co_await m_lock.run([this] { return load(); });
}

QCoro::Task<QString> DeviceIdStore::load()
{
    auto read = m_deps.storage->read(kDeviceIdName);
    const std::optional<QString> stored = co_await std::move(read);
    if (stored && !stored->isEmpty()) {
        const QString id = DeviceIdRules::cleanDeviceId(*stored);
        if (id != *stored) {
            appLog(QStringLiteral("[DeviceManager] Cleaned deviceId"));
            auto write = m_deps.storage->write(kDeviceIdName, id);
            co_await std::move(write);
        }
        if (!id.isEmpty()) {
            m_deviceId = id;
            co_return id;
        }
    }
    const QStringList ids = co_await keyBundleDeviceIds();
    const Derived derived = co_await deriveDeviceId();
    QString chosen;
    if (ids.contains(derived.id) || ids.size() == 1) {
        chosen = ids.contains(derived.id) ? derived.id : ids.first();
        appLog(QStringLiteral("[DeviceManager] Device id recovered from the key bundle"));
    } else {
        chosen = derived.id;
    }
    chosen = DeviceIdRules::cleanDeviceId(chosen);
    auto write = m_deps.storage->write(kDeviceIdName, chosen);
    co_await std::move(write);
    m_deviceId = chosen;
    co_return chosen;
}

QCoro::Task<QStringList> DeviceIdStore::keyBundleDeviceIds()
{
    QString tenant = m_deps.airportId();
    QStringList ids;
    try {
        auto read = m_deps.storage->readIdentitySlot(QString::fromLatin1(ScopedIdentityStorage::keyBundleSlot));
        const std::optional<Json> slot = co_await std::move(read);
        if (!slot)
            co_return ids;
        const Json entries = ScopedIdentityStorage::decode(slot, QString::fromLatin1(ScopedIdentityStorage::keyBundleSlot));
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const Json key = Json::parse(it.key(), nullptr, false);
            if (key.is_discarded() || !key.is_array() || key.size() != 2 || !key[0].is_string() || !key[1].is_string())
                continue;
            const QString device = toQString(key[1].get<std::string>());
            if (toQString(key[0].get<std::string>()) == tenant && !device.isEmpty())
                ids.append(device);
        }
    } catch (const SecureStorageLockedError&) {
        throw;
    } catch (const std::exception&) {
        ids.clear();
    }
    co_return ids;
}

QCoro::Task<DeviceIdStore::Derived> DeviceIdStore::deriveDeviceId()
{
    QString hardwareHash;
    try {
        hardwareHash = m_deps.hardwareIdHash().value_or(QString());
    } catch (const std::exception&) {
        hardwareHash.clear();
    }
    // The source reports its own failures as an empty text.
    QCoro::Task<QString> read = m_deps.hardwareUuid();
    QString uuid = co_await std::move(read);
    if (!uuid.isEmpty() && DeviceIdRules::isPlaceholderHardwareUuid(uuid)) {
        appLog(QStringLiteral("[DeviceManager] Ignoring placeholder hardware UUID for device id"));
        uuid.clear();
    }
    if (uuid.isEmpty() && hardwareHash.isEmpty())
        co_return Derived { DeviceIdRules::randomUuid(), true };
    co_return Derived { DeviceIdRules::derivedDeviceId(uuid, hardwareHash), false };
}
