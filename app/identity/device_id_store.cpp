#include "app/identity/device_id_store.h"

#include "app/api/airport_service.h"
#include "app/api/scoped_identity_storage.h"
#include "app/api/secure_storage_access.h"
#include "app/identity/device_fingerprint.h"
#include "app/identity/device_id_rules.h"
#include "app/identity/protected_value_quarantine.h"
#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/storage/secure/hardware_id_provider.h"
#include "app/storage/secure/protected_names.h"
#include "app/storage/secure/quarantine_records.h"
#include "app/storage/secure/secure_storage_adoption_deferred_error.h"
#include "app/storage/secure/secure_storage_locked_error.h"

namespace {

const QString kDeviceIdName = QStringLiteral("device_id");
const QString kProvisionalName = QStringLiteral("device_id_provisional");
const QString kKeyBundleSlot = QString::fromLatin1(ScopedIdentityStorage::keyBundleSlot);
const QString kWaivedMode = QStringLiteral("legacy_waived");
const QString kDefaultTenant = QStringLiteral("AIRPORT_3B71E9D04A62");
const QString kSettlePending = QStringLiteral("device_id_settle=pending");
constexpr Duration kProbeLimit = std::chrono::seconds(10);

QString stateName(SecureReadStatus status)
{
    return status == SecureReadStatus::unreadable ? QStringLiteral("unreadable") : QStringLiteral("absent");
}

// The one Linux hardware source secure storage binds to.
QCoro::Task<QString> boundHardwareUuid()
{
    Future<HardwareIdentity> read = HardwareIdProvider::instance().readOnce();
    std::optional<HardwareIdentity> identity;
    try {
        identity = co_await read;
    } catch (const std::exception&) {
        identity.reset();
    }
    co_return identity && identity->isOk() ? identity->value.value_or(QString()) : QString();
}

} // namespace

DeviceIdStore& DeviceIdStore::instance()
{
    static DeviceIdStore store([] {
        Dependencies deps;
        deps.storage = &SecureStorageAccess::production();
        deps.airportId = [] { return AirportService::instance().airportId(); };
        deps.hardwareUuid = [] { return boundHardwareUuid(); };
        deps.hardwareIdHash = [] { return DeviceFingerprint::instance().hardwareIdHash(); };
        return deps;
    }());
    return store;
}

DeviceIdStore::DeviceIdStore(Dependencies deps)
    : m_deps(std::move(deps))
{
    if (!m_deps.clock)
        m_deps.clock = &Clock::instance();
}

QCoro::Task<QString> DeviceIdStore::deviceId()
{
    co_return co_await m_lock.run([this] { return load(); });
}

QCoro::Task<QString> DeviceIdStore::load()
{
    auto read = m_deps.storage->readProtected(kDeviceIdName);
    const SecureReadResult stored = co_await std::move(read);
    const bool waived = m_deps.storage->keyModeDetail() == kWaivedMode;
    std::optional<QString> id;
    if (stored.value && !stored.value->isEmpty()) {
        const QString cleaned = DeviceIdRules::cleanDeviceId(*stored.value);
        if (cleaned != *stored.value) {
            appLog(QStringLiteral("[DeviceManager] Cleaned deviceId"));
            auto write = m_deps.storage->write(kDeviceIdName, cleaned);
            co_await std::move(write);
        }
        // A value of only control characters and blanks names nothing: it is replaced.
        if (!cleaned.isEmpty())
            id = cleaned;
    }
    if (!id && waived && stored.status != SecureReadStatus::value)
        co_return co_await provisionalDeviceId();
    std::optional<QString> created;
    if (!id) {
        id = co_await recoverOrCreateDeviceId(stored);
        created = id;
    }
    if (!waived) {
        auto settled = settleProvisional(*id);
        id = co_await settled;
        if (id != created)
            spawn(writeDeviceIdTag(*id), QStringLiteral("device id tag"));
    }
    m_deviceId = id;
    co_return *id;
}

QCoro::Task<QString> DeviceIdStore::recoverOrCreateDeviceId(SecureReadResult read)
{
    const QStringList ids = co_await keyBundleDeviceIds();
    const Derived derived = co_await deriveDeviceId();
    QString choice;
    QString event;
    if (ids.contains(derived.id) || ids.size() == 1) {
        choice = ids.contains(derived.id) ? derived.id : ids.first();
        event = QStringLiteral("device_id_recovered_from_bundle");
    } else {
        choice = derived.id;
        event = derived.random ? QStringLiteral("device_id_random") : QStringLiteral("device_id_regenerated");
    }
    const QString chosen = DeviceIdRules::cleanDeviceId(choice);
    // Read before the new tag is written.
    const std::optional<QString> oldTag = storedTag();
    const std::optional<QString> newTag = deviceIdTag(chosen);
    std::optional<bool> tagMatch;
    if (oldTag && newTag)
        tagMatch = *oldTag == *newTag;

    auto write = m_deps.storage->write(kDeviceIdName, chosen);
    co_await std::move(write);
    co_await writeDeviceIdTag(chosen);

    if (read.status == SecureReadStatus::unreadable || tagMatch || !ids.isEmpty()) {
        if (event == QLatin1String("device_id_regenerated"))
            event = tagMatch.value_or(false) ? QStringLiteral("device_id_regenerated_same") : QStringLiteral("device_id_changed");
        const QString tag = !tagMatch ? QStringLiteral("none") : (*tagMatch ? QStringLiteral("same") : QStringLiteral("differs"));
        m_deps.storage->reportDiagnostic(event,
            Json { { "state", stateName(read.status).toStdString() }, { "bundle_devices", ids.size() }, { "tag", tag.toStdString() } });
    }
    co_return chosen;
}

QCoro::Task<QString> DeviceIdStore::provisionalDeviceId()
{
    auto read = m_deps.storage->readProtected(kProvisionalName);
    const SecureReadResult stored = co_await std::move(read);
    std::optional<QString> value = stored.value;
    if (stored.status == SecureReadStatus::absent) {
        auto plain = m_deps.storage->read(kProvisionalName);
        value = co_await std::move(plain);
    }
    QString id;
    if (value && !value->isEmpty())
        id = DeviceIdRules::cleanDeviceId(*value);
    if (id.isEmpty()) {
        const QStringList ids = co_await keyBundleDeviceIds();
        const Derived derived = co_await deriveDeviceId();
        id = DeviceIdRules::cleanDeviceId(ids.size() == 1 ? ids.first() : derived.id);
        auto write = m_deps.storage->write(kProvisionalName, id);
        co_await std::move(write);
        m_deps.storage->reportDiagnostic(
            QStringLiteral("device_id_provisional"), Json { { "bundle_devices", ids.size() }, { "random", derived.random } });
    }
    m_deviceId = id;
    co_return id;
}

// --- settlement ---------------------------------------------------------------------------------

bool DeviceIdStore::needsProvisionalSettle() const
{
    const std::optional<QString> mode = m_deps.storage->keyModeDetail();
    if (!mode || *mode == kWaivedMode)
        return false;
    try {
        m_deps.storage->preferences();
    } catch (const std::exception&) {
        return false; // the preferences are not loaded yet
    }
    return preferenceExists(ProtectedNames::preferenceKey(kProvisionalName)) || hasPendingQuarantineRecord(kProvisionalName);
}

Future<QString> DeviceIdStore::settleProvisional(QString id)
{
    if (!needsProvisionalSettle())
        return Future<QString>::ready(id);
    if (m_settlement && !m_settlement->isReady())
        return *m_settlement;
    m_settlement = toFuture(settle(id));
    return *m_settlement;
}

QCoro::Task<QString> DeviceIdStore::settle(QString id)
{
    WaivedValueProbe found;
    QStringList ids;
    std::optional<QString> prov;
    try {
        auto probing = withTimeout(probeWaivedValues(), kProbeLimit, *m_deps.clock);
        found = co_await probing;
        if (found.keyBundle == WaivedValueState::pending) {
            m_deps.storage->note(kSettlePending);
            co_return id;
        }
        if (found.keyBundle == WaivedValueState::readable) {
            auto read = keyBundleDeviceIdsFor(tenant());
            ids = co_await std::move(read);
        }
        if (!ids.isEmpty() && !ids.contains(id)) {
            if (found.provisional == WaivedValueState::readable) {
                auto read = m_deps.storage->read(kProvisionalName);
                const std::optional<QString> value = co_await std::move(read);
                if (value && !value->isEmpty())
                    prov = DeviceIdRules::cleanDeviceId(*value);
            }
            if (found.provisional == WaivedValueState::pending && ids.size() > 1) {
                m_deps.storage->note(kSettlePending);
                co_return id;
            }
        }
    } catch (const SecureStorageLockedError&) {
        throw;
    } catch (const SecureStorageAdoptionDeferredError&) {
        throw;
    } catch (...) {
        // The 10 s limit included: the provisional identifier stays for a later start.
        m_deps.storage->note(kSettlePending);
        co_return id;
    }

    QString chosen = id;
    QString kept = QStringLiteral("original");
    if (!ids.isEmpty() && !ids.contains(id)) {
        if (prov && ids.contains(*prov)) {
            chosen = *prov;
            kept = QStringLiteral("provisional");
        } else if (ids.size() == 1) {
            chosen = ids.first();
            kept = QStringLiteral("bundle");
        }
    }
    if (chosen != id) {
        auto write = m_deps.storage->write(kDeviceIdName, chosen);
        co_await std::move(write);
    }
    auto remove = m_deps.storage->remove(kProvisionalName);
    co_await std::move(remove);
    Json fields { { "kept", kept.toStdString() }, { "bundle_devices", ids.size() } };
    QStringList unopened;
    if (found.provisional == WaivedValueState::unopenable)
        unopened << QStringLiteral("provisional");
    if (found.keyBundle == WaivedValueState::unopenable)
        unopened << QStringLiteral("bundle");
    if (!unopened.isEmpty())
        fields["unopened"] = unopened.join(QLatin1Char('+')).toStdString();
    m_deps.storage->reportDiagnostic(QStringLiteral("device_id_provisional_settled"), fields);
    co_return chosen;
}

Future<WaivedValueProbe> DeviceIdStore::probeWaivedValues()
{
    if (m_probe && !m_probe->isReady())
        return *m_probe;
    m_probe = toFuture(probe());
    return *m_probe;
}

QCoro::Task<WaivedValueProbe> DeviceIdStore::probe()
{
    auto ready = m_deps.storage->awaitReadyFor(kProvisionalName);
    co_await std::move(ready);
    WaivedValueProbe found;
    auto readProvisional = m_deps.storage->readProtected(kProvisionalName);
    const SecureReadResult provisional = co_await std::move(readProvisional);
    if (provisional.status == SecureReadStatus::value) {
        found.provisional = WaivedValueState::readable;
    } else if (provisional.status == SecureReadStatus::unreadable) {
        auto keep = ProtectedValueQuarantine::quarantineValue(*m_deps.storage, kProvisionalName, QStringLiteral("decrypt_failed"));
        co_await std::move(keep);
        found.provisional
            = preferenceExists(ProtectedNames::preferenceKey(kProvisionalName)) ? WaivedValueState::pending : WaivedValueState::absent;
    }
    auto readBundle = m_deps.storage->readIdentitySlot(kKeyBundleSlot);
    const std::optional<Json> bundle = co_await std::move(readBundle);
    if (bundle)
        found.keyBundle = WaivedValueState::readable;
    else if (preferenceExists(ProtectedNames::preferenceKey(kKeyBundleSlot)))
        found.keyBundle = WaivedValueState::pending;

    if (found.provisional == WaivedValueState::absent && hasPendingQuarantineRecord(kProvisionalName))
        found.provisional = co_await probeKeptValue(kProvisionalName);
    if (found.keyBundle == WaivedValueState::absent && hasPendingQuarantineRecord(kKeyBundleSlot))
        found.keyBundle = co_await probeKeptValue(kKeyBundleSlot);
    co_return found;
}

QCoro::Task<WaivedValueState> DeviceIdStore::probeKeptValue(QString name)
{
    // The store tries every candidate key it has (deriving their keys together) and writes
    // back what opens.
    auto restore = m_deps.storage->restoreKeptValue(name);
    const std::optional<QString> restored = co_await std::move(restore);
    if (restored)
        co_return WaivedValueState::readable;
    if (!preferenceExists(ProtectedNames::preferenceKey(name))) {
        const std::optional<QString> raw = primaryQuarantinedRaw(name);
        if (!raw)
            co_return WaivedValueState::absent;
        // What no candidate opened after a full pass stays closed; a raw of another format
        // never opens.
        co_return WaivedValueState::unopenable;
    }
    if (ProtectedNames::isIdentitySlot(name)) {
        auto read = m_deps.storage->readIdentitySlot(name);
        co_return (co_await std::move(read)) ? WaivedValueState::readable : WaivedValueState::pending;
    }
    auto read = m_deps.storage->readProtected(name);
    co_return (co_await std::move(read)).status == SecureReadStatus::value ? WaivedValueState::readable : WaivedValueState::pending;
}

// --- tag and stored facts -------------------------------------------------------------------------

std::optional<QString> DeviceIdStore::deviceIdTag(const QString& id) const
{
    const std::optional<QByteArray> key = m_deps.storage->diagTagKey();
    if (!key)
        return std::nullopt;
    return Crypto::hex(Crypto::hmacSha256(*key, id.toUtf8()).left(4));
}

QCoro::Task<void> DeviceIdStore::writeDeviceIdTag(QString id)
{
    const std::optional<QString> tag = deviceIdTag(id);
    if (!tag || tag == storedTag())
        co_return;
    auto write = m_deps.storage->writeMeta(QString::fromLatin1(kTagKey), *tag);
    co_await std::move(write);
}

std::optional<QString> DeviceIdStore::storedTag() const
{
    try {
        const std::optional<PreferenceValue> value = m_deps.storage->preferences().value(QString::fromLatin1(kTagKey));
        if (value && std::holds_alternative<QString>(*value))
            return std::get<QString>(*value);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool DeviceIdStore::preferenceExists(const QString& key) const
{
    try {
        return m_deps.storage->preferences().contains(key);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<QString> DeviceIdStore::primaryQuarantinedRaw(const QString& name) const
{
    std::optional<Json> record;
    try {
        record = QuarantineRecords::decode(m_deps.storage->preferences().rawValue(QuarantineRecords::recordKey(name)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!record || record->contains("superseded_at") || record->contains("reset_at"))
        return std::nullopt;
    for (const QuarantineRecords::QuarantinedRaw& raw : QuarantineRecords::parseRaws(*record)) {
        if (raw.primary)
            return raw.raw;
    }
    return std::nullopt;
}

bool DeviceIdStore::hasPendingQuarantineRecord(const QString& name) const
{
    return !preferenceExists(ProtectedNames::preferenceKey(name)) && primaryQuarantinedRaw(name).has_value();
}

// --- sources --------------------------------------------------------------------------------------

QString DeviceIdStore::tenant() const
{
    const QString id = m_deps.airportId();
    return id.isEmpty() ? kDefaultTenant : id;
}

QCoro::Task<QStringList> DeviceIdStore::keyBundleDeviceIds()
{
    try {
        auto read = keyBundleDeviceIdsFor(tenant());
        co_return co_await std::move(read);
    } catch (const SecureStorageLockedError&) {
        throw;
    } catch (const std::exception&) {
    }
    co_return QStringList();
}

QCoro::Task<QStringList> DeviceIdStore::keyBundleDeviceIdsFor(QString tenant)
{
    QStringList ids;
    auto read = m_deps.storage->readIdentitySlot(kKeyBundleSlot);
    const std::optional<Json> slot = co_await std::move(read);
    if (!slot)
        co_return ids;
    const Json entries = ScopedIdentityStorage::decode(slot, kKeyBundleSlot);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        const Json key = parseJson(it.key()).value_or(Json());
        if (!key.is_array() || key.size() != 2 || !key[0].is_string() || !key[1].is_string())
            continue;
        const QString device = toQString(key[1].get<std::string>());
        if (toQString(key[0].get<std::string>()) == tenant && !device.isEmpty())
            ids.append(device);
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
