// Key state: which master key a run chooses from the hardware reading and the stored
// metadata, the lock and the ways out of it.

#include "tests/storage/secure/secure_storage_rig.h"

#include "app/storage/secure/secure_storage_locked_error.h"

#include <gtest/gtest.h>

namespace {

struct TransitionCase {
    const char* name;
    HardwareIdRead reading;
    bool waived;
    bool expected;
    bool keyringCopy;
    StorageKeyMode mode;
    const char* keySource; // empty when none
    const char* lockDetail;
};

void PrintTo(const TransitionCase& row, std::ostream* out)
{
    *out << row.name;
}

class KeyStateTransitions : public SecureStorageTest, public ::testing::WithParamInterface<TransitionCase> { };

TEST_P(KeyStateTransitions, ChoosesTheKeyOrLocks)
{
    const TransitionCase& row = GetParam();
    Json document = Json::object();
    if (row.waived)
        document["storage_meta_v1_udid_waived"] = R"({"at":1700000000,"detail":"absent_expected"})";
    if (row.expected)
        document["storage_meta_v1_udid_expected"] = "1";
    if (row.keyringCopy)
        document["storage_keyring_v1"] = R"({"v":2})";
    rig.writeFile(document);
    rig.source.readings = { row.reading };

    SecureStorageService& storage = rig.start();
    settle(storage.initializeKeyState());
    EXPECT_EQ(storage.mode(), row.mode);
    EXPECT_EQ(storage.keySource().value_or(QString()), QString::fromLatin1(row.keySource));
    const Future<void> ready = storage.ready();
    ASSERT_TRUE(waitUntilReady(ready, 20000));
    if (row.mode == StorageKeyMode::locked) {
        EXPECT_EQ(storage.lockDetail(), QString::fromLatin1(row.lockDetail));
        ASSERT_TRUE(ready.hasError());
        try {
            std::rethrow_exception(ready.error());
        } catch (const SecureStorageLockedError& e) {
            EXPECT_EQ(
                e.message(), QStringLiteral("device identity unavailable (") + QString::fromLatin1(row.lockDetail) + QLatin1Char(')'));
        } catch (...) {
            ADD_FAILURE() << "not the locked error";
        }
        EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("locked")));
        EXPECT_EQ(rig.diagnostics->lock(), QString::fromLatin1(row.lockDetail));
        EXPECT_EQ(rig.breadcrumbs.filter(QStringLiteral("key_state mode=locked")).size(), 1);
    } else {
        EXPECT_FALSE(ready.hasError()) << messageOf(ready.error()).toStdString();
        EXPECT_EQ(rig.diagnostics->mode(), QString::fromLatin1(row.keySource));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, KeyStateTransitions,
    ::testing::Values(TransitionCase { "ok", FakeHardwareIdSource::ok(), false, false, false, StorageKeyMode::legacy, "legacy_full", "-" },
        TransitionCase { "ok_while_expected", FakeHardwareIdSource::ok(), false, true, false, StorageKeyMode::legacy, "legacy_full", "-" },
        TransitionCase { "absent", FakeHardwareIdSource::absent(), false, false, false, StorageKeyMode::legacy, "legacy_absent", "-" },
        TransitionCase {
            "absent_expected", FakeHardwareIdSource::absent(), false, true, false, StorageKeyMode::locked, "", "absent_expected" },
        TransitionCase {
            "absent_keyring_copy", FakeHardwareIdSource::absent(), false, false, true, StorageKeyMode::locked, "", "absent_expected" },
        TransitionCase { "failed", FakeHardwareIdSource::failed(), false, false, false, StorageKeyMode::locked, "", "machine_id_load" },
        TransitionCase {
            "failed_waived", FakeHardwareIdSource::failed(), true, false, false, StorageKeyMode::legacy, "legacy_waived", "-" },
        TransitionCase {
            "absent_expected_waived", FakeHardwareIdSource::absent(), true, true, false, StorageKeyMode::legacy, "legacy_waived", "-" }),
    [](const auto& info) { return std::string(info.param.name); });

using KeyState = SecureStorageTest;

TEST_F(KeyState, AnIdentifierReadLaterRescuesWhatTheFirstRunSealedWithoutIt)
{
    rig.source.readings = { FakeHardwareIdSource::absent() };
    settle(rig.startReady().write(QStringLiteral("device_id"), QStringLiteral("dev-1")));
    EXPECT_EQ(rig.service->keySource(), QStringLiteral("legacy_absent"));
    EXPECT_FALSE(file().contains("storage_meta_v1_udid_expected"));

    rig.source.readings = { FakeHardwareIdSource::ok() };
    SecureStorageService& second = rig.restart();
    settle(second.ready());
    EXPECT_EQ(second.keySource(), QStringLiteral("legacy_full"));
    EXPECT_EQ(settle(second.read(QStringLiteral("device_id"))), QStringLiteral("dev-1"));
    EXPECT_TRUE(rig.diagnostics->notes().contains(QStringLiteral("decrypt[device_id]=none_live")));
    settle(second.pendingWrite());
    // A copy: a settled write removes itself from the list.
    const QList<Future<void>> writes = second.core().pendingBackgroundWrites;
    for (const Future<void>& write : writes)
        settle(write);
    EXPECT_EQ(fileText("storage_meta_v1_udid_expected"), QStringLiteral("1"));
    EXPECT_EQ(fileText("storage_salt_mirror_v1"), fileText("secure_install_salt_v2"));

    // Re-sealed under the primary key: the next run opens it without a rescue.
    SecureStorageService& third = rig.restart();
    EXPECT_EQ(settle(third.read(QStringLiteral("device_id"))), QStringLiteral("dev-1"));
    EXPECT_TRUE(rig.diagnostics->notes().filter(QStringLiteral("decrypt[")).isEmpty());
}

TEST_F(KeyState, AnAbsentReadingAfterAnOkOneLocks)
{
    settle(rig.startReady().write(QStringLiteral("auth_api_token"), QStringLiteral("tok")));
    rig.source.readings = { FakeHardwareIdSource::absent() };
    SecureStorageService& second = rig.restart();
    const std::exception_ptr error = failureOf(second.read(QStringLiteral("auth_api_token")));
    EXPECT_EQ(messageOf(error), QStringLiteral("device identity unavailable (absent_expected)"));
    EXPECT_EQ(second.mode(), StorageKeyMode::locked);
    EXPECT_EQ(rig.outboxReasons(), QStringList { QStringLiteral("locked") });
}

TEST_F(KeyState, AFailedReadingIsLiftedByTheKeyWithoutIdentifierWhenItOpensAStoredValue)
{
    rig.source.readings = { FakeHardwareIdSource::absent() };
    settle(rig.startReady().write(QStringLiteral("device_id"), QStringLiteral("dev-2")));

    rig.source.readings = { FakeHardwareIdSource::failed() };
    SecureStorageService& second = rig.restart();
    settle(second.ready());
    EXPECT_EQ(second.keySource(), QStringLiteral("legacy_noid_proven"));
    EXPECT_EQ(settle(second.read(QStringLiteral("device_id"))), QStringLiteral("dev-2"));
    EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("legacy_noid_proven")));
}

TEST_F(KeyState, AFailedReadingOnAFreshInstallStaysLocked)
{
    rig.source.readings = { FakeHardwareIdSource::failed() };
    SecureStorageService& storage = rig.start();
    EXPECT_EQ(messageOf(failureOf(storage.ready())), QStringLiteral("device identity unavailable (machine_id_load)"));
    // No salt is made while locked.
    EXPECT_FALSE(file().contains("secure_install_salt_v2"));
}

TEST_F(KeyState, RetryWithABetterReadingUnlocksAndReportsTheLateUnlock)
{
    settle(rig.startReady().write(QStringLiteral("auth_api_token"), QStringLiteral("tok")));
    rig.source.readings = { FakeHardwareIdSource::absent(), FakeHardwareIdSource::ok() };
    rig.source.reads = 0;
    SecureStorageService& second = rig.restart();
    EXPECT_TRUE(failureOf(second.ready()));
    const Future<bool> unlocked = second.waitUntilUnlocked(std::chrono::seconds(15));
    EXPECT_FALSE(unlocked.isReady());
    advance(std::chrono::seconds(4));
    EXPECT_TRUE(settle(second.retryUnlock()));
    EXPECT_TRUE(settle(unlocked));
    EXPECT_EQ(second.keySource(), QStringLiteral("legacy_full"));
    EXPECT_EQ(settle(second.read(QStringLiteral("auth_api_token"))), QStringLiteral("tok"));
    settleWorkers(); // the outbox keeps its events in the preferences, written on a worker
    const QList<Json> outbox = second.readDiagnosticOutbox();
    ASSERT_EQ(rig.outboxReasons(), (QStringList { QStringLiteral("locked"), QStringLiteral("unlocked_late") }));
    EXPECT_EQ(outbox.at(1).at("fields").at("ms"), 4000);
    EXPECT_EQ(outbox.at(1).at("fields").at("detail"), "absent_expected");
}

TEST_F(KeyState, AWaiverUnlocksAndTheProvisionalDeviceIdStandsIn)
{
    settle(rig.startReady().write(QStringLiteral("device_id"), QStringLiteral("dev-1")));
    rig.source.readings = { FakeHardwareIdSource::failed() };
    SecureStorageService& second = rig.restart();
    EXPECT_TRUE(failureOf(second.ready()));
    EXPECT_TRUE(settle(second.waiveDeviceIdentity()));
    EXPECT_EQ(second.keySource(), QStringLiteral("legacy_waived"));
    EXPECT_TRUE(file().contains("storage_meta_v1_udid_waived"));
    EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("udid_waived")));
    EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("unlocked_late")));
    // The device id was sealed under the key with the identifier; the waived run cannot
    // open it and answers the provisional id instead.
    settle(second.write(QStringLiteral("device_id_provisional"), QStringLiteral("prov-9")));
    EXPECT_EQ(settle(second.read(QStringLiteral("device_id"))), QStringLiteral("prov-9"));
    EXPECT_EQ(settle(second.read(QStringLiteral("device_id_provisional"))), QStringLiteral("prov-9"));
}

TEST_F(KeyState, WaitingForTheUnlockEndsAtItsTimeOut)
{
    rig.source.readings = { FakeHardwareIdSource::failed() };
    SecureStorageService& storage = rig.start();
    settle(storage.initializeKeyState());
    const Future<bool> unlocked = storage.waitUntilUnlocked(std::chrono::seconds(15));
    advance(std::chrono::milliseconds(14999));
    EXPECT_FALSE(unlocked.isReady());
    advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(settle(unlocked));
}

TEST_F(KeyState, ALockedStoreSkipsCachesAndPlainNamesButRefusesSecrets)
{
    settle(rig.startReady().write(QStringLiteral("api_domain_nodes"), QStringLiteral("[\"a\"]")));
    const std::optional<QString> cached = fileText("secure_api_domain_nodes");
    rig.source.readings = { FakeHardwareIdSource::absent() };
    SecureStorageService& locked = rig.restart();

    EXPECT_FALSE(settle(locked.awaitReadyFor(QStringLiteral("api_domain_nodes"))));
    EXPECT_EQ(settle(locked.read(QStringLiteral("api_domain_nodes"))), std::nullopt);
    settle(locked.write(QStringLiteral("api_domain_nodes"), QStringLiteral("[\"b\"]")));
    EXPECT_EQ(fileText("secure_api_domain_nodes"), cached);
    EXPECT_TRUE(rig.diagnostics->notes().contains(QStringLiteral("locked_write_dropped[api_domain_nodes]")));
    EXPECT_FALSE(settle(locked.remove(QStringLiteral("api_domain_nodes"))));
    EXPECT_EQ(fileText("secure_api_domain_nodes"), cached);

    EXPECT_EQ(messageOf(failureOf(locked.write(QStringLiteral("auth_api_token"), QStringLiteral("t")))),
        QStringLiteral("device identity unavailable (absent_expected)"));
    EXPECT_TRUE(failureOf(locked.remove(QStringLiteral("auth_api_token"))));
    EXPECT_TRUE(failureOf(locked.readProtected(QStringLiteral("auth_api_token"))));

    settle(locked.write(QStringLiteral("windows_proxy_backup_marker"), QStringLiteral("1")));
    EXPECT_EQ(fileText("secure_windows_proxy_backup_marker"), QStringLiteral("1"));
    EXPECT_EQ(settle(locked.read(QStringLiteral("windows_proxy_backup_marker"))), QStringLiteral("1"));
    EXPECT_TRUE(settle(locked.remove(QStringLiteral("windows_proxy_backup_marker"))));
    EXPECT_FALSE(file().contains("secure_windows_proxy_backup_marker"));
}

} // namespace
