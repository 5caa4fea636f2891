// The device identifier's lifecycle around the stored tag and the hardware-identity waiver:
// which replacement event is reported, the provisional identifier while waived, its settlement
// once the waiver ends, and the quarantine of a protected value.

#include "app/api/scoped_identity_storage.h"
#include "app/identity/device_id_store.h"
#include "app/identity/protected_value_quarantine.h"
#include "app/platform/crypto.h"
#include "app/runtime/app_error.h"
#include "app/runtime/virtual_clock.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_secure_storage.h"

#include <gtest/gtest.h>

namespace {

const QString kDeviceIdLifecycleTestTenant = QStringLiteral("AIRPORT_3B71E9D04A62");
const QString kDeviceIdLifecycleTestHash = QStringLiteral("5f2b0c5e2ab7c8e5c21b0d63e0b4f3c7f8b63a4b1a9e3c3d6e6f0d1c2b3a4958");
const QString kDeviceIdLifecycleTestUuid = QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4E4D32");
const QString kTagPref = QStringLiteral("storage_meta_v1_device_id_tag");
const QString kBundleSlot = QStringLiteral("security_client_identity_key_bundle");
const QByteArray kTagKey = QByteArray(32, '\x5a');

QCoro::Task<QString> deviceIdLifecycleTestReady(QString value)
{
    co_return value;
}

QString derivedId()
{
    return Crypto::hex(Crypto::sha256((kDeviceIdLifecycleTestUuid + QStringLiteral(":") + kDeviceIdLifecycleTestHash).toUtf8())).left(32);
}

// 8 hex digits: the first 4 bytes of HMAC-SHA256 under the tag key over the identifier.
QString tagOf(const QString& id)
{
    return Crypto::hex(Crypto::hmacSha256(kTagKey, id.toUtf8())).left(8);
}

class DeviceIdLifecycleTest : public ::testing::Test {
protected:
    DeviceIdLifecycleTest() { storage.tagKey = kTagKey; }

    DeviceIdStore make()
    {
        DeviceIdStore::Dependencies deps;
        deps.storage = &storage;
        deps.airportId = [] { return kDeviceIdLifecycleTestTenant; };
        deps.hardwareUuid = [this] { return deviceIdLifecycleTestReady(uuid); };
        deps.hardwareIdHash = [this] { return hash; };
        deps.clock = &clock;
        return DeviceIdStore(deps);
    }
    void bundleFor(const QString& device)
    {
        awaitTaskReal(ScopedIdentityStorage::write(
            kBundleSlot, kDeviceIdLifecycleTestTenant, device,
            [device](const std::optional<Json>&) {
                return std::optional<Json>(
                    Json { { "airport", kDeviceIdLifecycleTestTenant.toStdString() }, { "device", device.toStdString() } });
            },
            storage));
    }
    std::optional<QString> pref(const QString& key) { return storage.prefs().getString(key); }
    void wipe()
    {
        for (const QString& key : storage.prefs().keys())
            storage.prefs().remove(key);
        storage.diagnostics.clear();
        storage.notes.clear();
    }
    QStringList diagnosticKinds() const
    {
        QStringList kinds;
        for (const auto& [kind, fields] : storage.diagnostics)
            kinds << kind;
        return kinds;
    }

    VirtualClock clock;
    FakeSecureStorage storage;
    QString uuid = kDeviceIdLifecycleTestUuid;
    std::optional<QString> hash = kDeviceIdLifecycleTestHash;
};

TEST_F(DeviceIdLifecycleTest, AReplacedIdentifierIsReportedByWhatTheStoredTagSays)
{
    struct Case {
        const char* name;
        bool unreadable; // "device_id" present but does not open
        std::optional<QString> storedTag;
        bool hardware;
        std::optional<QString> event; // none: nothing reported
        const char* state;
        const char* tag;
    };
    const Case cases[] = {
        { "absent, no tag, no bundle", false, std::nullopt, true, std::nullopt, "", "" },
        { "unreadable, no tag", true, std::nullopt, true, QStringLiteral("device_id_changed"), "unreadable", "none" },
        { "same tag", false, tagOf(derivedId()), true, QStringLiteral("device_id_regenerated_same"), "absent", "same" },
        { "other tag", false, QStringLiteral("00000000"), true, QStringLiteral("device_id_changed"), "absent", "differs" },
        { "random with a tag", false, QStringLiteral("00000000"), false, QStringLiteral("device_id_random"), "absent", "differs" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wipe();
        if (c.unreadable) {
            storage.put(QStringLiteral("device_id"), QStringLiteral("ENCv3:unopenable"));
            storage.unreadable.insert(QStringLiteral("device_id"));
        }
        if (c.storedTag)
            storage.prefs().seed(kTagPref, PreferenceValue(*c.storedTag));
        uuid = c.hardware ? kDeviceIdLifecycleTestUuid : QString();
        hash = c.hardware ? std::optional<QString>(kDeviceIdLifecycleTestHash) : std::nullopt;
        DeviceIdStore store = make();
        const QString id = awaitTaskReal(store.deviceId());
        storage.unreadable.clear();
        if (c.hardware) {
            EXPECT_EQ(id, derivedId());
        }
        EXPECT_EQ(pref(kTagPref), tagOf(id)) << "the new identifier's tag is stored";
        if (!c.event) {
            EXPECT_TRUE(storage.diagnostics.isEmpty());
            continue;
        }
        ASSERT_EQ(storage.diagnostics.size(), 1);
        EXPECT_EQ(storage.diagnostics[0].first, *c.event);
        const Json& fields = storage.diagnostics[0].second;
        EXPECT_EQ(fields.value("state", ""), c.state);
        EXPECT_EQ(fields.value("bundle_devices", -1), 0);
        EXPECT_EQ(fields.value("tag", ""), c.tag);
    }
}

TEST_F(DeviceIdLifecycleTest, TheBundlesDeviceIsReportedAsRecoveredAndAStoredIdentifierOnlyRetagged)
{
    bundleFor(QStringLiteral("bundle-device"));
    EXPECT_EQ(awaitTaskReal(make().deviceId()), QStringLiteral("bundle-device"));
    ASSERT_EQ(diagnosticKinds(), QStringList { QStringLiteral("device_id_recovered_from_bundle") });
    EXPECT_EQ(storage.diagnostics[0].second.value("bundle_devices", -1), 1);
    EXPECT_EQ(storage.diagnostics[0].second.value("tag", ""), "none");

    // A stored identifier reports nothing; a stale tag is rewritten in the background.
    storage.diagnostics.clear();
    storage.prefs().seed(kTagPref, PreferenceValue(QStringLiteral("00000000")));
    EXPECT_EQ(awaitTaskReal(make().deviceId()), QStringLiteral("bundle-device"));
    QCoreApplication::processEvents();
    EXPECT_EQ(pref(kTagPref), tagOf(QStringLiteral("bundle-device")));
    EXPECT_TRUE(storage.diagnostics.isEmpty());

    // Without a tag key nothing is tagged.
    storage.tagKey.reset();
    storage.prefs().remove(kTagPref);
    awaitTaskReal(storage.remove(QStringLiteral("device_id")));
    awaitTaskReal(make().deviceId());
    QCoreApplication::processEvents();
    EXPECT_FALSE(storage.prefs().contains(kTagPref));
}

TEST_F(DeviceIdLifecycleTest, WhileWaivedAProvisionalIdentifierStandsInAndDeviceIdIsNotWritten)
{
    storage.modeDetail = QStringLiteral("legacy_waived");
    DeviceIdStore store = make();
    EXPECT_FALSE(store.needsProvisionalSettle());
    const QString id = awaitTaskReal(store.deviceId());
    EXPECT_EQ(id, derivedId());
    EXPECT_EQ(awaitTaskReal(storage.read(QStringLiteral("device_id_provisional"))), id);
    EXPECT_FALSE(storage.contains(QStringLiteral("device_id")));
    EXPECT_FALSE(storage.prefs().contains(kTagPref)) << "no tag while waived";
    ASSERT_EQ(diagnosticKinds(), QStringList { QStringLiteral("device_id_provisional") });
    EXPECT_EQ(storage.diagnostics[0].second, (Json { { "bundle_devices", 0 }, { "random", false } }));

    // A stored provisional identifier is read back cleaned, without writing anything.
    storage.diagnostics.clear();
    storage.put(QStringLiteral("device_id_provisional"), QStringLiteral("prov-1\n"));
    EXPECT_EQ(awaitTaskReal(make().deviceId()), QStringLiteral("prov-1"));
    EXPECT_EQ(storage.raw(QStringLiteral("device_id_provisional")), QStringLiteral("prov-1\n"));
    EXPECT_TRUE(storage.diagnostics.isEmpty());
}

TEST_F(DeviceIdLifecycleTest, AfterTheWaiverTheProvisionalIdentifierIsSettledAgainstTheKeyBundle)
{
    struct Case {
        const char* name;
        QStringList bundleDevices;
        QString provisional;
        QString expected;
        const char* kept;
    };
    const Case cases[] = {
        { "bundle holds the current identifier", { QStringLiteral("current") }, QStringLiteral("prov"), QStringLiteral("current"),
            "original" },
        { "bundle holds the provisional one", { QStringLiteral("prov"), QStringLiteral("x") }, QStringLiteral("prov"),
            QStringLiteral("prov"), "provisional" },
        { "bundle holds one other device", { QStringLiteral("other") }, QStringLiteral("prov"), QStringLiteral("other"), "bundle" },
        { "no bundle", {}, QStringLiteral("prov"), QStringLiteral("current"), "original" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wipe();
        storage.put(QStringLiteral("device_id"), QStringLiteral("current"));
        storage.put(QStringLiteral("device_id_provisional"), c.provisional);
        for (const QString& device : c.bundleDevices)
            bundleFor(device);
        DeviceIdStore store = make();
        EXPECT_TRUE(store.needsProvisionalSettle());
        EXPECT_EQ(awaitTaskReal(store.deviceId()), c.expected);
        EXPECT_EQ(awaitTaskReal(storage.read(QStringLiteral("device_id"))), c.expected);
        EXPECT_FALSE(storage.contains(QStringLiteral("device_id_provisional")));
        EXPECT_FALSE(store.needsProvisionalSettle());
        ASSERT_EQ(diagnosticKinds(), QStringList { QStringLiteral("device_id_provisional_settled") });
        EXPECT_EQ(storage.diagnostics[0].second, (Json { { "kept", c.kept }, { "bundle_devices", c.bundleDevices.size() } }));
    }
}

TEST_F(DeviceIdLifecycleTest, APendingKeyBundleOrASlowProbeLeavesTheProvisionalIdentifierForALaterStart)
{
    storage.put(QStringLiteral("device_id"), QStringLiteral("current"));
    storage.put(QStringLiteral("device_id_provisional"), QStringLiteral("prov"));
    // Stored but not readable yet: pending.
    storage.put(kBundleSlot, QStringLiteral("ENCv3:not-yet"));
    EXPECT_EQ(awaitTaskReal(make().deviceId()), QStringLiteral("current"));
    EXPECT_TRUE(storage.contains(QStringLiteral("device_id_provisional")));
    EXPECT_EQ(storage.notes, QStringList { QStringLiteral("device_id_settle=pending") });
    EXPECT_TRUE(storage.diagnostics.isEmpty());

    // A probe that does not finish within 10 s gives the current identifier unchanged.
    storage.notes.clear();
    awaitTaskReal(storage.remove(kBundleSlot));
    Completer<void> gate;
    storage.readyGate = gate.future();
    DeviceIdStore store = make();
    Future<QString> id = toFuture(store.deviceId());
    ASSERT_TRUE(runUntilReady(clock, id, std::chrono::seconds(11)));
    EXPECT_EQ(id.result(), QStringLiteral("current"));
    EXPECT_GE(clock.monotonicNow(), std::chrono::seconds(10));
    EXPECT_EQ(storage.notes, QStringList { QStringLiteral("device_id_settle=pending") });
    EXPECT_TRUE(storage.contains(QStringLiteral("device_id_provisional")));
    // The probe goes on after the limit; let it end before the store goes.
    gate.complete();
    awaitFuture(store.probeWaivedValues());
}

TEST_F(DeviceIdLifecycleTest, AKeptKeyBundleThatNoKeyOpensIsNamedUnopened)
{
    storage.put(QStringLiteral("device_id"), QStringLiteral("current"));
    storage.put(QStringLiteral("device_id_provisional"), QStringLiteral("prov"));
    storage.prefs().seed(QStringLiteral("identity_quarantine_v1_security_client_identity_key_bundle"),
        PreferenceValue(QStringLiteral(R"({"raw":"ENCv3:lost","raw_sha256":"00","tried":[]})")));
    EXPECT_EQ(awaitTaskReal(make().deviceId()), QStringLiteral("current"));
    EXPECT_EQ(storage.restoreAttempts, QStringList { kBundleSlot });
    ASSERT_EQ(diagnosticKinds(), QStringList { QStringLiteral("device_id_provisional_settled") });
    EXPECT_EQ(storage.diagnostics[0].second, (Json { { "kept", "original" }, { "bundle_devices", 0 }, { "unopened", "bundle" } }));

    // A kept bundle that some key opens is restored and settles against it.
    storage.diagnostics.clear();
    storage.restoreAttempts.clear();
    storage.put(QStringLiteral("device_id_provisional"), QStringLiteral("prov"));
    storage.keptValues.insert(kBundleSlot,
        compactJsonText(Json { { "storage_version", 2 },
            { "entries",
                { { R"(["AIRPORT_3B71E9D04A62","other"])",
                    { { "airport", kDeviceIdLifecycleTestTenant.toStdString() }, { "device", "other" } } } } } }));
    EXPECT_EQ(awaitTaskReal(make().deviceId()), QStringLiteral("other"));
    EXPECT_EQ(storage.diagnostics[0].second, (Json { { "kept", "bundle" }, { "bundle_devices", 1 } }));
}

TEST_F(DeviceIdLifecycleTest, QuarantineValueKeepsOnlyProtectedStateValues)
{
    storage.put(QStringLiteral("device_id"), QStringLiteral("ENCv3:abc"));
    EXPECT_TRUE(
        awaitTaskReal(ProtectedValueQuarantine::quarantineValue(storage, QStringLiteral("device_id"), QStringLiteral("decrypt_failed"))));
    const std::optional<Json> record
        = parseJson(storage.prefs().getString(QStringLiteral("storage_unreadable_v1_device_id")).value_or(QString()).toUtf8());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value("raw", ""), "ENCv3:abc");
    EXPECT_TRUE(storage.contains(QStringLiteral("device_id"))) << "the value itself stays";
    EXPECT_FALSE(awaitTaskReal(ProtectedValueQuarantine::quarantineValue(storage, QStringLiteral("user_id"), QStringLiteral("x"))))
        << "nothing stored";

    for (const char* name : { "security_client_identity_key_bundle", "airport_config", "settings_theme" }) {
        SCOPED_TRACE(name);
        try {
            awaitTaskReal(ProtectedValueQuarantine::quarantineValue(storage, QString::fromLatin1(name), QStringLiteral("x")));
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentError& error) {
            EXPECT_EQ(error.name(), QStringLiteral("key"));
            EXPECT_EQ(error.message(), QStringLiteral("not a protected state value"));
        }
    }
}

} // namespace
