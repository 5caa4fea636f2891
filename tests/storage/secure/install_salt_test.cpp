// The install salt: recovered before it is ever made anew, and never made anew because a
// read failed.

#include "tests/storage/secure/secure_storage_rig.h"

#include "app/storage/secure_envelope.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/known_answer_vectors.h"

#include <gtest/gtest.h>

namespace {

const QString kSaltKey = QStringLiteral("secure_install_salt_v2");
const QByteArray kSalt = QByteArray::fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff");

QString base64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

using InstallSalt = SecureStorageTest;

TEST_F(InstallSalt, AValidSaltIsUsedAsItIs)
{
    rig.writeFile(Json { { "secure_install_salt_v2", base64(kSalt).toStdString() } });
    QStringList changes;
    rig.changeObserver = [&changes](const QString& change) { changes << change; };
    SecureStorageService& storage = rig.start();
    settle(storage.initializeKeyState());
    EXPECT_EQ(storage.installSaltBytes(), kSalt);
    EXPECT_EQ(storage.saltStatus(), QStringLiteral("ok"));
    EXPECT_TRUE(changes.filter(QStringLiteral("secure_install_salt_v2")).isEmpty());
    EXPECT_FALSE(file().contains("storage_salt_recovery_v1"));
}

TEST_F(InstallSalt, AFirstStartRecordsARecoveryRecordBeforeTheSalt)
{
    QStringList changes;
    rig.changeObserver = [&changes](const QString& change) { changes << change; };
    SecureStorageService& storage = rig.start();
    settle(storage.initializeKeyState());
    const std::optional<QByteArray> salt = storage.installSaltBytes();
    ASSERT_TRUE(salt);
    EXPECT_EQ(salt->size(), 32);
    EXPECT_EQ(fileText("secure_install_salt_v2"), base64(*salt));
    EXPECT_EQ(
        changes.indexOf(QStringLiteral("set storage_salt_recovery_v1")) + 1, changes.indexOf(QStringLiteral("set secure_install_salt_v2")));
    const Json record = *parseJson(fileText("storage_salt_recovery_v1")->toUtf8());
    EXPECT_EQ(record.at("salt"), base64(*salt).toStdString());
    // "previous" seals the JSON of what was stored: nothing.
    EXPECT_EQ(storage.core().openV3With(
                  *storage.core().keys().masterKey, text(record.at("previous")), QStringLiteral("storage_salt_recovery_v1")),
        QStringLiteral("null"));
    EXPECT_TRUE(rig.outboxReasons().isEmpty());
}

struct InvalidSaltCase {
    const char* name;
    Json stored;
};

void PrintTo(const InvalidSaltCase& row, std::ostream* out)
{
    *out << row.name;
}

class InvalidSalts : public InstallSalt, public ::testing::WithParamInterface<InvalidSaltCase> { };

TEST_P(InvalidSalts, AreReplacedWhileTheCiphertextStaysAndTheOldValueIsKept)
{
    rig.writeFile(Json {
        { "secure_install_salt_v2", GetParam().stored }, { "secure_auth_api_token", "ENCv3:c2VhbGVkIHVuZGVyIHRoZSBvbGQgc2FsdA==" } });
    SecureStorageService& storage = rig.start();
    settle(storage.initializeKeyState());
    EXPECT_EQ(storage.saltStatus(), QStringLiteral("reminted"));
    EXPECT_EQ(file().at("secure_auth_api_token"), "ENCv3:c2VhbGVkIHVuZGVyIHRoZSBvbGQgc2FsdA==");
    settleWorkers(); // the outbox keeps its events in the preferences, written on a worker
    const QList<Json> outbox = storage.readDiagnosticOutbox();
    ASSERT_EQ(outbox.size(), 1);
    EXPECT_EQ(outbox.at(0).at("reason"), "salt_reminted_with_ciphertext");
    EXPECT_EQ(outbox.at(0).at("fields"), (Json { { "enc_count", 1 } }));
    const Json record = *parseJson(fileText("storage_salt_recovery_v1")->toUtf8());
    EXPECT_EQ(storage.core().openV3With(
                  *storage.core().keys().masterKey, text(record.at("previous")), QStringLiteral("storage_salt_recovery_v1")),
        compactJsonText(GetParam().stored));
}

INSTANTIATE_TEST_SUITE_P(Matrix, InvalidSalts,
    ::testing::Values(InvalidSaltCase { "bytes31", Json(base64(kSalt.left(31)).toStdString()) },
        InvalidSaltCase { "bytes33", Json(base64(kSalt + 'x').toStdString()) }, InvalidSaltCase { "not_base64", Json("%%%%") },
        InvalidSaltCase { "number", Json(32) }, InvalidSaltCase { "empty", Json("") }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallSalt, AMirrorRestoresTheSalt)
{
    rig.writeFile(Json { { "storage_salt_mirror_v1", base64(kSalt).toStdString() } });
    SecureStorageService& storage = rig.start();
    settle(storage.initializeKeyState());
    EXPECT_EQ(storage.installSaltBytes(), kSalt);
    EXPECT_EQ(fileText("secure_install_salt_v2"), base64(kSalt));
    EXPECT_EQ(storage.saltStatus(), QStringLiteral("mirror"));
    EXPECT_EQ(rig.outboxReasons(), QStringList { QStringLiteral("salt_mirror_restored") });
}

TEST_F(InstallSalt, TheRecoveryRecordsSaltKeepsEarlierKeys)
{
    rig.writeFile(
        Json { { "storage_salt_recovery_v1", compactJsonStd(Json { { "salt", base64(kSalt).toStdString() }, { "previous", "x" } }) } });
    SecureStorageService& storage = rig.start();
    settle(storage.initializeKeyState());
    EXPECT_EQ(storage.installSaltBytes(), kSalt);
    EXPECT_EQ(storage.saltStatus(), QStringLiteral("recovery"));
    const Json record = *parseJson(fileText("storage_salt_recovery_v1")->toUtf8());
    EXPECT_TRUE(text(record.at("previous")).startsWith(QLatin1String("ENCv3:")));

    // An up-to-date record is not written again.
    Json document = file();
    document.erase("secure_install_salt_v2");
    rig.writeFile(document);
    QStringList changes;
    rig.changeObserver = [&changes](const QString& change) { changes << change; };
    settle(rig.restart().initializeKeyState());
    EXPECT_FALSE(changes.contains(QStringLiteral("set storage_salt_recovery_v1")));
    EXPECT_TRUE(changes.contains(QStringLiteral("set secure_install_salt_v2")));
}

class SaltInMemory : public InstallSalt {
protected:
    SaltInMemory()
    {
        fake = std::make_shared<FakePreferencesStore>();
        rig.store = fake;
        // On disk, but gone from the copy in memory.
        fake->seed(kSaltKey, base64(kSalt));
        fake->failAllWrites = true;
        fake->remove(kSaltKey);
        fake->failAllWrites = false;
        fake->seed(QStringLiteral("secure_auth_api_token"), QStringLiteral("ENCv3:c2VhbGVk"));
    }
    std::shared_ptr<FakePreferencesStore> fake;
};

TEST_F(SaltInMemory, AStaleCopyIsBroughtBackByTheReload)
{
    SecureStorageService& storage = rig.start();
    settle(storage.initializeKeyState());
    EXPECT_EQ(storage.installSaltBytes(), kSalt);
    EXPECT_EQ(storage.saltStatus(), QStringLiteral("reload"));
    EXPECT_EQ(rig.outboxReasons(), QStringList { QStringLiteral("salt_reload_recovered") });
}

TEST_F(SaltInMemory, AFailedReloadNeverMakesANewSalt)
{
    fake->failReload = true;
    SecureStorageService& storage = rig.start();
    EXPECT_TRUE(failureOf(storage.initializeKeyState()));
    EXPECT_EQ(fake->persisted(kSaltKey), PreferenceValue(base64(kSalt)));
    EXPECT_FALSE(fake->contains(QStringLiteral("storage_salt_recovery_v1")));
    EXPECT_FALSE(fake->writeLog.contains(QStringLiteral("set secure_install_salt_v2")));

    // The next attempt, once the file reads again, finds the salt.
    fake->failReload = false;
    settle(storage.ready());
    EXPECT_EQ(storage.installSaltBytes(), kSalt);
}

} // namespace
