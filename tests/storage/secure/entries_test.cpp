// Entries: protected names sealed, plain names as they are, what every operation answers
// for damaged stored values, and failed disk writes.

#include "tests/storage/secure/secure_storage_rig.h"

#include "app/platform/crypto.h"
#include "app/storage/secure/storage_key_state.h"
#include "tests/support/fake_preferences_store.h"

#include <gtest/gtest.h>

namespace {

QString archiveKeyOf(const QString& prefKey)
{
    return QStringLiteral("storage_field_recovery_v1_") + Crypto::hex(Crypto::sha256(prefKey.toUtf8()));
}

class Entries : public SecureStorageTest {
protected:
    // A first run that made the key, then a second run over a file whose entry was damaged.
    SecureStorageService& runWithStored(const char* prefKey, const Json& stored)
    {
        settle(rig.startReady().write(QStringLiteral("device_id"), QStringLiteral("dev-1")));
        Json document = file();
        document[prefKey] = stored;
        rig.writeFile(document);
        return rig.startReady();
    }

    QString envelopeOf(const QString& value, const QString& prefKey) { return rig.service->seal(value, prefKey); }
};

TEST_F(Entries, ProtectedNamesAreSealedAndPlainNamesStayAsWritten)
{
    SecureStorageService& storage = rig.startReady();
    settle(storage.write(QStringLiteral("auth_api_token"), QStringLiteral("tok-1")));
    settle(storage.write(QStringLiteral("windows_proxy_backup_server"), QStringLiteral("ENCv3:not-an-envelope")));
    ASSERT_TRUE(fileText("secure_auth_api_token"));
    EXPECT_TRUE(fileText("secure_auth_api_token")->startsWith(QLatin1String("ENCv3:")));
    EXPECT_FALSE(fileText("secure_auth_api_token")->contains(QLatin1String("tok-1")));
    EXPECT_EQ(fileText("secure_windows_proxy_backup_server"), QStringLiteral("ENCv3:not-an-envelope"));
    EXPECT_EQ(settle(storage.read(QStringLiteral("auth_api_token"))), QStringLiteral("tok-1"));
    EXPECT_EQ(settle(storage.read(QStringLiteral("windows_proxy_backup_server"))), QStringLiteral("ENCv3:not-an-envelope"));

    // The next run opens what this one sealed.
    EXPECT_EQ(settle(rig.restart().read(QStringLiteral("auth_api_token"))), QStringLiteral("tok-1"));
}

TEST_F(Entries, LargeValuesSealAndOpenOffTheCallerAndKeepTheirOrder)
{
    SecureStorageService& storage = rig.startReady();
    // Over 256 Ki characters a value is sealed and opened on a worker.
    const QString first = QString(262145, QLatin1Char('a')) + QStringLiteral("é");
    const QString second = QString(300000, QLatin1Char('b'));
    const Future<void> w1 = storage.write(QStringLiteral("subscription_nodes_snapshot"), first);
    const Future<void> w2 = storage.write(QStringLiteral("subscription_nodes_snapshot"), second);
    const Future<void> w3 = storage.write(QStringLiteral("subscription_nodes_snapshot"), QStringLiteral("small"));
    const Future<void> w4 = storage.write(QStringLiteral("subscription_nodes_snapshot"), first);
    for (const Future<void>& write : { w1, w2, w3, w4 })
        settle(write);
    ASSERT_TRUE(fileText("secure_subscription_nodes_snapshot"));
    EXPECT_TRUE(fileText("secure_subscription_nodes_snapshot")->startsWith(QLatin1String("ENCv3:")));
    EXPECT_EQ(settle(storage.read(QStringLiteral("subscription_nodes_snapshot"))), first) << "the last write wins";
    EXPECT_EQ(settle(rig.restart().read(QStringLiteral("subscription_nodes_snapshot"))), first);
}

// The preferences file keeps a large sealed value as Latin-1 bytes; a read opens it from them
// on a worker. One that does not open there takes the full path, which tries the other keys
// and journals the failure.
TEST_F(Entries, ALargeSealedValueOpensFromTheFilesBytesAndADamagedOneTakesTheFullPath)
{
    const QString value = QString(300000, QLatin1Char('c')) + QStringLiteral("✓");
    settle(rig.startReady().write(QStringLiteral("subscription_nodes_snapshot"), value));
    const auto bytesOf = [this] { return rig.prefs->latin1Text(QStringLiteral("secure_subscription_nodes_snapshot")); };
    EXPECT_TRUE(bytesOf().has_value()) << "kept as bytes once written";
    EXPECT_EQ(settle(rig.service->read(QStringLiteral("subscription_nodes_snapshot"))), value);
    SecureStorageService& reopened = rig.restart();
    EXPECT_TRUE(bytesOf().has_value()) << "and once read from the file";
    EXPECT_EQ(settle(reopened.read(QStringLiteral("subscription_nodes_snapshot"))), value);

    Json document = file();
    QByteArray body
        = QByteArray::fromBase64(QByteArray::fromStdString(document.at("secure_subscription_nodes_snapshot").get<std::string>()).mid(6));
    body[body.size() - 1] = char(body.at(body.size() - 1) ^ 0x01);
    document["secure_subscription_nodes_snapshot"] = "ENCv3:" + body.toBase64().toStdString();
    rig.writeFile(document);
    SecureStorageService& damaged = rig.restart();
    EXPECT_EQ(settle(damaged.read(QStringLiteral("subscription_nodes_snapshot"))), std::nullopt);
    EXPECT_TRUE(
        rig.journal.contains(QStringLiteral("secure_storage.decrypt: key=secure_subscription_nodes_snapshot stage=v3-fallback-exhausted")))
        << rig.journal.join(QLatin1Char('\n')).toStdString();
}

TEST_F(Entries, BytesAndJsonRoundTripAndWrongShapesReadAsNone)
{
    SecureStorageService& storage = rig.startReady();
    const QByteArray key = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    settle(storage.writeBytes(QStringLiteral("security_crash_dump_key"), key));
    EXPECT_EQ(settle(storage.readBytes(QStringLiteral("security_crash_dump_key"))), key);
    settle(storage.write(QStringLiteral("security_key_info"), QStringLiteral("not base64!")));
    EXPECT_EQ(settle(storage.readBytes(QStringLiteral("security_key_info"))), std::nullopt);

    settle(storage.writeJson(QStringLiteral("airport_config"), Json { { "tenant", "t1" } }));
    EXPECT_EQ(settle(storage.readJson(QStringLiteral("airport_config"))), (Json { { "tenant", "t1" } }));
    settle(storage.write(QStringLiteral("entry_pool_snapshot"), QStringLiteral("[1,2]")));
    EXPECT_EQ(settle(storage.readJson(QStringLiteral("entry_pool_snapshot"))), std::nullopt);

    const Json object = Json(envelopeOf(QStringLiteral("{\"a\":1}"), QStringLiteral("secure_x")).toStdString());
    EXPECT_EQ(storage.decryptJson(object, QStringLiteral("secure_x")), (Json { { "a", 1 } }));
    EXPECT_EQ(
        storage.decryptJson(Json(envelopeOf(QStringLiteral("[1]"), QStringLiteral("secure_x")).toStdString()), QStringLiteral("secure_x")),
        std::nullopt);
    EXPECT_EQ(storage.decryptJson(object, QStringLiteral("secure_y")), std::nullopt);
    EXPECT_EQ(storage.decryptJson(Json(7), QStringLiteral("secure_x")), std::nullopt);
}

struct WrongTypeCase {
    const char* name;
    Json stored;
};

void PrintTo(const WrongTypeCase& row, std::ostream* out)
{
    *out << row.name;
}

class WrongTypes : public Entries, public ::testing::WithParamInterface<WrongTypeCase> { };

TEST_P(WrongTypes, AreArchivedReadAsUnreadableAndReplacedByTheNextWrite)
{
    const Json stored = GetParam().stored;
    SecureStorageService& storage = runWithStored("secure_auth_api_token", stored);
    const QString prefKey = QStringLiteral("secure_auth_api_token");

    EXPECT_EQ(settle(storage.read(QStringLiteral("auth_api_token"))), std::nullopt);
    EXPECT_EQ(settle(storage.readProtected(QStringLiteral("auth_api_token"))).status, SecureReadStatus::unreadable);
    EXPECT_TRUE(settle(storage.containsKey(QStringLiteral("auth_api_token"))));
    // The value stays where it was and a sealed copy keeps it.
    EXPECT_EQ(file().at("secure_auth_api_token"), stored);
    const std::optional<QString> archive = fileText(archiveKeyOf(prefKey).toUtf8().constData());
    ASSERT_TRUE(archive);
    const auto& master = storage.core().keys().masterKey;
    EXPECT_EQ(storage.core().openV3With(*master, *archive, archiveKeyOf(prefKey)),
        compactJsonText(Json { { "key", "secure_auth_api_token" }, { "value", stored } }));

    settle(storage.write(QStringLiteral("auth_api_token"), QStringLiteral("fresh")));
    EXPECT_EQ(settle(storage.read(QStringLiteral("auth_api_token"))), QStringLiteral("fresh"));
}

INSTANTIATE_TEST_SUITE_P(Matrix, WrongTypes,
    ::testing::Values(WrongTypeCase { "number", Json(42) }, WrongTypeCase { "double", Json(1.5) }, WrongTypeCase { "boolean", Json(true) },
        WrongTypeCase { "list", Json::array({ "a", "b" }) }, WrongTypeCase { "mixed_list", Json::array({ 1, "b" }) },
        WrongTypeCase { "map", Json { { "k", 1 } } }, WrongTypeCase { "null", Json(nullptr) }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Entries, TheTwoNamesThatMustStayReadableFailInsteadOfReadingAsNone)
{
    SecureStorageService& storage = runWithStored("secure_chain_proxy_enabled", Json(true));
    EXPECT_EQ(
        messageOf(failureOf(storage.read(QStringLiteral("chain_proxy_enabled")))), QStringLiteral("protected storage field unreadable"));
    EXPECT_TRUE(file().contains(archiveKeyOf(QStringLiteral("secure_chain_proxy_enabled")).toStdString()));
}

TEST_F(Entries, AWrongTypeIsArchivedOnce)
{
    int archiveWrites = 0;
    rig.changeObserver = [&archiveWrites](const QString& change) {
        archiveWrites += change.startsWith(QLatin1String("set storage_field_recovery_v1_")) ? 1 : 0;
    };
    SecureStorageService& storage = runWithStored("secure_user_id", Json(12));
    settle(storage.read(QStringLiteral("user_id")));
    settle(storage.read(QStringLiteral("user_id")));
    settle(storage.readProtected(QStringLiteral("user_id")));
    EXPECT_EQ(archiveWrites, 1);
}

struct UnopenedCase {
    const char* name;
    std::function<QString(const QString& good)> damage;
    const char* stage;
    bool backedUp;
};

void PrintTo(const UnopenedCase& row, std::ostream* out)
{
    *out << row.name;
}

class UnopenedEnvelopes : public Entries, public ::testing::WithParamInterface<UnopenedCase> { };

TEST_P(UnopenedEnvelopes, ReadAsNoneAreJournalledAndKeptAsideBeforeAnOverwrite)
{
    const UnopenedCase& row = GetParam();
    settle(rig.startReady().write(QStringLiteral("auth_api_token"), QStringLiteral("tok")));
    Json document = file();
    const QString bad = row.damage(toQString(document.at("secure_auth_api_token").get<std::string>()));
    document["secure_auth_api_token"] = bad.toStdString();
    rig.writeFile(document);
    SecureStorageService& storage = rig.startReady();

    EXPECT_EQ(settle(storage.read(QStringLiteral("auth_api_token"))), std::nullopt);
    EXPECT_TRUE(
        rig.journal.contains(QStringLiteral("secure_storage.decrypt: key=secure_auth_api_token stage=") + QString::fromLatin1(row.stage)))
        << rig.journal.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(settle(storage.readProtected(QStringLiteral("auth_api_token"))).status, SecureReadStatus::unreadable);
    EXPECT_TRUE(settle(storage.containsKey(QStringLiteral("auth_api_token"))));

    settle(storage.write(QStringLiteral("auth_api_token"), QStringLiteral("tok-2")));
    EXPECT_EQ(settle(storage.read(QStringLiteral("auth_api_token"))), QStringLiteral("tok-2"));
    const Json after = file();
    if (row.backedUp) {
        ASSERT_TRUE(after.contains("storage_unreadable_v1_auth_api_token"));
        const Json record = *parseJson(after.at("storage_unreadable_v1_auth_api_token").get<std::string>());
        EXPECT_EQ(record.at("raw"), bad.toStdString());
        EXPECT_EQ(record.at("reason"), "overwritten_unreadable");
        EXPECT_EQ(record.at("slot"), "auth_api_token");
        EXPECT_EQ(record.at("count"), 1);
        EXPECT_EQ(record.at("raw_sha256"), Crypto::hex(Crypto::sha256(bad.toUtf8())).toStdString());
        // The write that replaced the value stamps the record it made.
        EXPECT_TRUE(record.contains("superseded_at"));
        EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("state_backup")));
    } else {
        EXPECT_FALSE(after.contains("storage_unreadable_v1_auth_api_token"));
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, UnopenedEnvelopes,
    ::testing::Values(UnopenedCase { "bad_base64", [](const QString&) { return QStringLiteral("ENCv3:@@@not base64@@@"); },
                          "v3-fallback-exhausted", true },
        UnopenedCase { "short_body",
            [](const QString&) { return QStringLiteral("ENCv3:") + QString::fromLatin1(QByteArray(27, 'x').toBase64()); },
            "v3-fallback-exhausted", true },
        UnopenedCase { "wrong_tag",
            [](const QString& good) {
                QByteArray body = QByteArray::fromBase64(good.mid(6).toLatin1());
                body[body.size() - 1] = char(body.at(body.size() - 1) ^ 0x01);
                return QStringLiteral("ENCv3:") + QString::fromLatin1(body.toBase64());
            },
            "v3-fallback-exhausted", true },
        UnopenedCase { "v2_garbage", [](const QString& good) { return QStringLiteral("ENCv2:") + good.mid(6); }, "v2-auth-failed", true },
        UnopenedCase { "v1_garbage",
            [](const QString&) { return QStringLiteral("ENC:") + QString::fromLatin1(QByteArray(60, 'z').toBase64()); }, "v1-failed",
            true },
        UnopenedCase { "plain_text", [](const QString&) { return QStringLiteral("tok-in-the-clear"); }, "unrecognized-format", false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Entries, ReplacingAnUnreadableJournalKeyIsReported)
{
    SecureStorageService& storage = runWithStored("secure_security_error_journal_key", Json("ENCv3:@@@"));
    settle(storage.writeBytes(QStringLiteral("security_error_journal_key"), QByteArray(32, 'k')));
    EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("journal_key_reminted")));
    EXPECT_TRUE(file().contains("storage_unreadable_v1_security_error_journal_key"));
    // Opening the journal's own key never writes to the journal.
    EXPECT_TRUE(rig.journal.filter(QStringLiteral("security_error_journal_key")).isEmpty());
}

TEST_F(Entries, DeletingAProtectedNameStampsItsRecordFirst)
{
    SecureStorageService& storage = runWithStored("secure_auth_api_token", Json("ENCv3:@@@"));
    settle(storage.write(QStringLiteral("auth_api_token"), QStringLiteral("t")));
    // A second backup and stamp for the next unreadable value.
    Json document = file();
    document["secure_auth_api_token"] = "ENCv3:###";
    Json record = *parseJson(document.at("storage_unreadable_v1_auth_api_token").get<std::string>());
    record.erase("superseded_at");
    document["storage_unreadable_v1_auth_api_token"] = compactJsonStd(record);
    rig.writeFile(document);
    QStringList changes;
    rig.changeObserver = [&changes](const QString& change) { changes << change; };
    SecureStorageService& next = rig.startReady();
    changes.clear();
    EXPECT_TRUE(settle(next.remove(QStringLiteral("auth_api_token"))));
    EXPECT_EQ(changes,
        (QStringList { QStringLiteral("set storage_unreadable_v1_auth_api_token"), QStringLiteral("remove secure_auth_api_token") }));
    EXPECT_TRUE(parseJson(file().at("storage_unreadable_v1_auth_api_token").get<std::string>())->contains("superseded_at"));
    changes.clear();
    settle(next.write(QStringLiteral("auth_api_token"), QStringLiteral("u")));
    EXPECT_EQ(changes, QStringList { QStringLiteral("set secure_auth_api_token") }); // stamped once only
}

// --- failed disk writes ------------------------------------------------------------------

class FailedWrites : public Entries {
protected:
    FailedWrites()
    {
        fake = std::make_shared<FakePreferencesStore>();
        rig.store = fake;
    }
    std::shared_ptr<FakePreferencesStore> fake;
};

TEST_F(FailedWrites, AWriteThatDoesNotReachTheDiskFailsAndLeavesTheOldValue)
{
    SecureStorageService& storage = rig.startReady();
    settle(storage.write(QStringLiteral("auth_api_token"), QStringLiteral("old")));
    settle(storage.write(QStringLiteral("settings_plain_name"), QStringLiteral("old")));
    fake->failWritesFor = { QStringLiteral("secure_auth_api_token"), QStringLiteral("secure_settings_plain_name") };

    EXPECT_EQ(messageOf(failureOf(storage.write(QStringLiteral("auth_api_token"), QStringLiteral("new")))),
        QStringLiteral("secure storage write failed"));
    EXPECT_EQ(settle(storage.read(QStringLiteral("auth_api_token"))), QStringLiteral("old"));
    EXPECT_EQ(messageOf(failureOf(storage.write(QStringLiteral("settings_plain_name"), QStringLiteral("new")))),
        QStringLiteral("secure storage write failed"));
    EXPECT_EQ(fake->getString(QStringLiteral("secure_settings_plain_name")), QStringLiteral("old"));

    EXPECT_EQ(messageOf(failureOf(storage.remove(QStringLiteral("auth_api_token")))), QStringLiteral("secure storage write failed"));
    EXPECT_EQ(settle(storage.read(QStringLiteral("auth_api_token"))), QStringLiteral("old"));
}

TEST_F(FailedWrites, ABackupThatCannotBeWrittenFailsTheWriteAndKeepsTheOldValue)
{
    SecureStorageService& storage = rig.startReady();
    fake->seed(QStringLiteral("secure_auth_api_token"), QStringLiteral("ENCv3:@@@"));
    fake->failWritesFor = { QStringLiteral("storage_unreadable_v1_auth_api_token") };
    EXPECT_EQ(messageOf(failureOf(storage.write(QStringLiteral("auth_api_token"), QStringLiteral("new")))),
        QStringLiteral("secure storage backup failed"));
    EXPECT_EQ(fake->getString(QStringLiteral("secure_auth_api_token")), QStringLiteral("ENCv3:@@@"));
    EXPECT_FALSE(fake->contains(QStringLiteral("storage_unreadable_v1_auth_api_token")));
}

TEST_F(FailedWrites, AnArchiveThatCannotBeWrittenKeepsAWronglyTypedValueFromBeingOverwritten)
{
    SecureStorageService& storage = rig.startReady();
    fake->seed(QStringLiteral("secure_user_id"), PreferenceValue(qint64(5)));
    fake->failWritesFor = { archiveKeyOf(QStringLiteral("secure_user_id")) };
    EXPECT_EQ(messageOf(failureOf(storage.write(QStringLiteral("user_id"), QStringLiteral("u")))),
        QStringLiteral("secure storage backup failed"));
    EXPECT_EQ(fake->getInt(QStringLiteral("secure_user_id")), 5);
    // Reading still answers none.
    EXPECT_EQ(settle(storage.read(QStringLiteral("user_id"))), std::nullopt);
}

} // namespace
