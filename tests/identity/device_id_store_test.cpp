// The device identifier: a stored one cleaned, a missing one recovered from the key bundle or
// derived from the hardware identifiers, placeholders ignored, concurrent first callers served
// one identifier.

#include "app/api/scoped_identity_storage.h"
#include "app/identity/device_id_store.h"
#include "app/platform/crypto.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_secure_storage.h"

#include <gtest/gtest.h>

namespace {

const QString kTenant = QStringLiteral("AIRPORT_3B71E9D04A62");
const QString kHash = QStringLiteral("5f2b0c5e2ab7c8e5c21b0d63e0b4f3c7f8b63a4b1a9e3c3d6e6f0d1c2b3a4958");
const QString kUuid = QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4E4D32");

QCoro::Task<QString> ready(QString value)
{
    co_return value;
}

class DeviceIdStoreTest : public ::testing::Test {
protected:
    DeviceIdStore make()
    {
        DeviceIdStore::Dependencies deps;
        deps.storage = &storage;
        deps.airportId = [] { return kTenant; };
        deps.hardwareUuid = [this] { return ready(uuid); };
        deps.hardwareIdHash = [this] { return hash; };
        return DeviceIdStore(deps);
    }
    void bundleFor(const QString& tenant, const QString& device)
    {
        awaitTaskReal(ScopedIdentityStorage::write(
            QStringLiteral("security_client_identity_key_bundle"), tenant, device,
            [tenant, device](const std::optional<Json>&) {
                return std::optional<Json>(Json { { "airport", tenant.toStdString() }, { "device", device.toStdString() } });
            },
            storage));
    }
    static QString expectedDerived(const QString& text) { return Crypto::hex(Crypto::sha256(text.toUtf8())).left(32); }

    FakeSecureStorage storage;
    QString uuid = kUuid;
    std::optional<QString> hash = kHash;
};

TEST_F(DeviceIdStoreTest, AStoredIdentifierIsCleanedAndWrittenBack)
{
    storage.put(QStringLiteral("device_id"),
        QStringLiteral(" abc\x01"
                       "def\n"));
    DeviceIdStore store = make();
    EXPECT_EQ(awaitTaskReal(store.deviceId()), QStringLiteral("abcdef"));
    EXPECT_EQ(store.current(), QStringLiteral("abcdef"));
    EXPECT_EQ(awaitTaskReal(storage.read(QStringLiteral("device_id"))), QStringLiteral("abcdef"));
}

TEST_F(DeviceIdStoreTest, AMissingIdentifierIsDerivedFromTheHardwareAndKept)
{
    struct Case {
        QString uuid;
        std::optional<QString> hash;
        QString hashed; // the text whose SHA-256 gives the identifier
    };
    const Case cases[] = {
        { kUuid, kHash, kUuid + QStringLiteral(":") + kHash },
        { QStringLiteral("03000200-0400-0500-0006-000700080009"), kHash, QStringLiteral(":") + kHash },
        { QStringLiteral("00000000-0000-0000-0000-000000000000"), kHash, QStringLiteral(":") + kHash },
        { QStringLiteral("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), kHash, QStringLiteral(":") + kHash },
        { kUuid, std::nullopt, kUuid + QStringLiteral(":") },
    };
    for (const Case& c : cases) {
        FakeSecureStorage fresh;
        uuid = c.uuid;
        hash = c.hash;
        DeviceIdStore::Dependencies deps;
        deps.storage = &fresh;
        deps.airportId = [] { return kTenant; };
        deps.hardwareUuid = [this] { return ready(uuid); };
        deps.hardwareIdHash = [this] { return hash; };
        DeviceIdStore store(deps);
        const QString id = awaitTaskReal(store.deviceId());
        EXPECT_EQ(id, expectedDerived(c.hashed)) << c.uuid.toStdString();
        EXPECT_EQ(awaitTaskReal(fresh.read(QStringLiteral("device_id"))), id);
    }
}

TEST_F(DeviceIdStoreTest, WithoutHardwareInputsTheIdentifierIsARandomUuidStoredOnce)
{
    uuid.clear();
    hash.reset();
    DeviceIdStore store = make();
    Future<QString> a = toFuture(store.deviceId());
    Future<QString> b = toFuture(store.deviceId());
    const QString id = awaitFuture(a);
    EXPECT_EQ(awaitFuture(b), id) << "concurrent first callers share one identifier";
    ASSERT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toLower());
    EXPECT_EQ(id.at(14), QLatin1Char('4'));
    EXPECT_EQ(awaitTaskReal(make().deviceId()), id);
}

TEST_F(DeviceIdStoreTest, TheKeyBundlesOneDeviceOfTheTenantIsRecovered)
{
    bundleFor(kTenant, QStringLiteral("bundle-device"));
    bundleFor(QStringLiteral("AIRPORT_OTHER"), QStringLiteral("other-device"));
    EXPECT_EQ(awaitTaskReal(make().deviceId()), QStringLiteral("bundle-device"));
}

TEST_F(DeviceIdStoreTest, OfSeveralBundleDevicesTheDerivedOneIsKeptOrElseTheDerivedIdentifierTaken)
{
    const QString derived = expectedDerived(kUuid + QStringLiteral(":") + kHash);
    bundleFor(kTenant, QStringLiteral("a"));
    bundleFor(kTenant, QStringLiteral("b"));
    EXPECT_EQ(awaitTaskReal(make().deviceId()), derived);
    awaitTaskReal(storage.remove(QStringLiteral("device_id")));
    bundleFor(kTenant, derived);
    DeviceIdStore store = make();
    ASSERT_EQ(awaitTaskReal(store.keyBundleDeviceIds()), (QStringList { QStringLiteral("a"), QStringLiteral("b"), derived }));
    EXPECT_EQ(awaitTaskReal(store.deviceId()), derived);
}

} // namespace
