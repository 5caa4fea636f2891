// The identity journals: quarantine with repair, restore, the mutation journal merge and
// the logout-revocation marker.

#include "tests/storage/secure/secure_storage_rig.h"

#include "app/platform/crypto.h"

#include <gtest/gtest.h>

namespace {

const QString kBundle = QStringLiteral("security_client_identity_key_bundle");
const QString kAuth = QStringLiteral("security_client_identity_auth_operations");
const QString kMutations = QStringLiteral("security_client_mutation_operations");
const std::string kScope = R"(["t1","d1"])";

Json recordOf(const Json& document, const QString& key)
{
    const std::string k = key.toStdString();
    if (!document.contains(k) || !document.at(k).is_string())
        return Json();
    return parseJson(document.at(k).get<std::string>()).value_or(Json());
}

Json operation(const char* fingerprint, qint64 createdAt)
{
    return Json { { "request_fingerprint", fingerprint }, { "airport_id", "t1" }, { "device_id", "d1" },
        { "operation_created_at", createdAt } };
}

Json mutationJournal(const Json& operations)
{
    return Json { { "storage_version", 2 },
        { "entries", { { kScope, { { "airport", "t1" }, { "device", "d1" }, { "operations", operations } } } } } };
}

std::string authKey()
{
    return Crypto::hex(Crypto::sha256(QByteArray::fromStdString(kScope))).toStdString();
}

class IdentitySlots : public SecureStorageTest {
protected:
    SecureStorageService& storage() { return *rig.service; }

    // Stores value sealed (or raw as given) for slot in the file and starts a fresh run.
    SecureStorageService& runWithSlot(const QString& slot, const Json& stored, bool seal = true, const Json& extra = Json::object())
    {
        SecureStorageService& first = rig.startReady();
        Json document = file();
        const QString prefKey = QStringLiteral("secure_") + slot;
        document[prefKey.toStdString()] = seal
            ? Json(first.seal(stored.is_string() ? toQString(stored.get<std::string>()) : compactJsonText(stored), prefKey).toStdString())
            : stored;
        for (auto it = extra.begin(); it != extra.end(); ++it)
            document[it.key()] = it.value();
        rig.writeFile(document);
        return rig.startReady();
    }
};

TEST_F(IdentitySlots, AJournalThatIsNotAnObjectIsQuarantinedAndReadsAsNone)
{
    SecureStorageService& storage = runWithSlot(kBundle, Json::array({ 1, 2 }));
    const QString sealed = *fileText("secure_security_client_identity_key_bundle");
    EXPECT_EQ(settle(storage.readIdentitySlot(kBundle)), std::nullopt);
    EXPECT_FALSE(file().contains("secure_security_client_identity_key_bundle"));
    const Json record = recordOf(file(), QStringLiteral("identity_quarantine_v1_") + kBundle);
    EXPECT_EQ(record.at("reason"), "malformed_json");
    EXPECT_EQ(record.at("raw"), sealed.toStdString());
    EXPECT_EQ(record.at("raw_format"), "ENCv3");
    EXPECT_EQ(record.at("mode"), "legacy_full");
    EXPECT_EQ(record.at("kid"), "-");
    EXPECT_EQ(record.at("host_class"), "bare");
    EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("identity_quarantined")));
    EXPECT_TRUE(rig.diagnostics->notes().contains(QStringLiteral("quarantine[security_client_identity_key_bundle]=malformed_json")));
    EXPECT_TRUE(rig.journal.contains(QStringLiteral("secure_storage.identity: slot=security_client_identity_key_bundle action=quarantine "
                                                    "reason=malformed_json mode=legacy_full kr=-")));
    EXPECT_TRUE(rig.diagnostics->summaryLine().contains(QLatin1String(" q=1 ")));
}

TEST_F(IdentitySlots, AnEnvelopeNoKeyOpensIsQuarantinedWithTheLabelsTried)
{
    SecureStorageService& storage = runWithSlot(kBundle, Json("ENCv3:" + QByteArray(40, 'A').toBase64().toStdString()), false);
    EXPECT_EQ(settle(storage.readIdentitySlot(kBundle)), std::nullopt);
    const Json record = recordOf(file(), QStringLiteral("identity_quarantine_v1_") + kBundle);
    EXPECT_EQ(record.at("reason"), "decrypt_failed");
    ASSERT_TRUE(record.at("tried").is_array());
    EXPECT_GE(record.at("tried").size(), 1u);
    for (const Json& id : record.at("tried"))
        EXPECT_EQ(id.get<std::string>().size(), 8u);
}

TEST_F(IdentitySlots, AWronglyTypedSlotIsQuarantinedAsInvalidType)
{
    SecureStorageService& storage = runWithSlot(kBundle, Json { { "not", "sealed" } }, false);
    EXPECT_EQ(settle(storage.readIdentitySlot(kBundle)), std::nullopt);
    const Json record = recordOf(file(), QStringLiteral("identity_quarantine_v1_") + kBundle);
    EXPECT_EQ(record.at("reason"), "invalid_type");
    EXPECT_EQ(record.at("raw_type"), "map");
    EXPECT_EQ(record.at("raw"), R"({"not":"sealed"})");
}

TEST_F(IdentitySlots, AMutationJournalWithAMalformedEntryIsRepairedInPlace)
{
    Json journal = mutationJournal({ { "fp1", operation("fp1", 1772366000) } });
    journal["entries"][R"(["t1","other"])"] = Json { { "airport", "t1" }, { "device", "d1" }, { "operations", Json::object() } };
    SecureStorageService& storage = runWithSlot(kMutations, journal);
    const std::optional<Json> read = settle(storage.readIdentitySlot(kMutations));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, mutationJournal({ { "fp1", operation("fp1", 1772366000) } }));
    EXPECT_EQ(recordOf(file(), QStringLiteral("identity_quarantine_v1_") + kMutations).at("reason"), "malformed_entry");
    // The repair was written back sealed.
    const DecryptOutcome stored = settle(storage.decryptStored(
        *fileText("secure_security_client_mutation_operations"), QStringLiteral("secure_security_client_mutation_operations")));
    EXPECT_EQ(parseJson(stored.value->toUtf8()), *read);
    EXPECT_TRUE(rig.diagnostics->notes().contains(QStringLiteral("repair[security_client_mutation_operations]=malformed_entry")));
}

TEST_F(IdentitySlots, QuarantinedMutationsOfTheLastWeekAreMergedBackIntoTheLiveJournal)
{
    const qint64 now = nowSeconds();
    SecureStorageService& first = rig.startReady();
    const QString prefKey = QStringLiteral("secure_security_client_mutation_operations");
    const QString older = first.seal(compactJsonText(mutationJournal({ { "fp2", operation("fp2", now - 3600) },
                                         { "fp3", operation("fp3", now - 80000) }, { "fp4", operation("fp4", now - 864000) } })),
        prefKey);
    Json document = file();
    document[prefKey.toStdString()]
        = first.seal(compactJsonText(mutationJournal({ { "fp1", operation("fp1", now - 60) } })), prefKey).toStdString();
    document["identity_quarantine_v1_security_client_mutation_operations"]
        = compactJsonStd(Json { { "version", 1 }, { "slot", kMutations.toStdString() }, { "reason", "decrypt_failed" },
            { "quarantined_at", now - 10 }, { "count", 1 }, { "raw", older.toStdString() }, { "tried", Json::array() } });
    rig.writeFile(document);

    SecureStorageService& storage = rig.startReady(); // the housekeeping pass merges
    const std::optional<Json> read = settle(storage.readIdentitySlot(kMutations));
    ASSERT_TRUE(read);
    const Json& operations = read->at("entries").at(kScope).at("operations");
    EXPECT_TRUE(operations.contains("fp1"));
    EXPECT_TRUE(operations.contains("fp2"));
    EXPECT_TRUE(operations.contains("fp3"));
    EXPECT_FALSE(operations.contains("fp4"));
    const Json record = recordOf(file(), QStringLiteral("identity_quarantine_v1_") + kMutations);
    EXPECT_FALSE(record.contains("raw"));
    EXPECT_EQ(record.at("merged"), 2);
    EXPECT_EQ(record.at("dropped_old"), 1);
    const QList<Json> outbox = storage.readDiagnosticOutbox();
    const auto merged
        = std::find_if(outbox.begin(), outbox.end(), [](const Json& e) { return e.at("reason") == "mutation_journal_merged"; });
    ASSERT_NE(merged, outbox.end());
    EXPECT_EQ(merged->at("fields"), (Json { { "merged", 2 }, { "dropped_old", 1 } }));
}

TEST_F(IdentitySlots, AMissingSlotIsRestoredFromItsRecord)
{
    SecureStorageService& first = rig.startReady();
    const QString prefKey = QStringLiteral("secure_") + kBundle;
    const Json bundle { { "storage_version", 2 },
        { "entries", { { kScope, { { "airport", "t1" }, { "device", "d1" }, { "k", "v" } } } } } };
    const QString sealed = first.seal(compactJsonText(bundle), prefKey);
    Json document = file();
    document["identity_quarantine_v1_security_client_identity_key_bundle"]
        = compactJsonStd(Json { { "version", 1 }, { "slot", kBundle.toStdString() }, { "reason", "decrypt_failed" },
            { "quarantined_at", nowSeconds() }, { "count", 1 }, { "raw", sealed.toStdString() }, { "tried", Json::array() } });
    rig.writeFile(document);
    SecureStorageService& storage = rig.start();
    EXPECT_EQ(settle(storage.readIdentitySlot(kBundle)), bundle);
    EXPECT_TRUE(fileText("secure_security_client_identity_key_bundle"));
    EXPECT_EQ(recordOf(file(), QStringLiteral("identity_quarantine_v1_") + kBundle).at("restored_via"), "primary");
    EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("identity_restored")));
    EXPECT_TRUE(rig.journal.contains(QStringLiteral("secure_storage.identity: slot=security_client_identity_key_bundle action=restore "
                                                    "reason=primary mode=legacy_full kr=-")));
}

TEST_F(IdentitySlots, QuarantiningTheAuthOperationsLosesAPendingLogoutAndSaysSo)
{
    const Json ops { { "not-the-hash",
        { { "id", "a1" }, { "key_id", "k1" }, { "airport", "t1" }, { "device", "d1" }, { "action", "auth.logout" } } } };
    SecureStorageService& storage
        = runWithSlot(kAuth, ops, true, Json { { "storage_meta_v1_logout_revocation_pending", R"({"since":1700000000})" } });
    EXPECT_TRUE(storage.logoutRevocationPending());
    EXPECT_EQ(settle(storage.readIdentitySlot(kAuth)), std::nullopt);
    EXPECT_FALSE(storage.logoutRevocationPending());
    EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("logout_revocation_lost")));
    const Json record = recordOf(file(), QStringLiteral("identity_quarantine_v1_") + kAuth);
    EXPECT_EQ(record.at("reason"), "malformed_entry");
    EXPECT_EQ(record.at("logout_revocation_pending"), true);
}

TEST_F(IdentitySlots, AValidLogoutKeepsTheMarkerAndItsTime)
{
    SecureStorageService& storage = rig.startReady();
    const Json ops { { authKey(),
        { { "id", "a1" }, { "key_id", "k1" }, { "airport", "t1" }, { "device", "d1" }, { "action", "auth.logout" } } } };
    settle(storage.syncLogoutRevocationFlag(ops));
    EXPECT_EQ(fileText("storage_meta_v1_logout_revocation_pending"), QStringLiteral("{\"since\":%1}").arg(nowSeconds()));
    advance(std::chrono::seconds(30));
    settle(storage.syncLogoutRevocationFlag(ops));
    EXPECT_EQ(fileText("storage_meta_v1_logout_revocation_pending"), QStringLiteral("{\"since\":%1}").arg(nowSeconds() - 30));
    settle(storage.syncLogoutRevocationFlag(Json::object()));
    EXPECT_FALSE(storage.logoutRevocationPending());
}

TEST_F(IdentitySlots, AResetClosesTheRecordSoNothingIsRestored)
{
    const Json bundle { { "storage_version", 2 }, { "entries", { { kScope, { { "airport", "t1" }, { "device", "d1" } } } } } };
    SecureStorageService& storage = runWithSlot(kBundle, bundle);
    const Json raw = file().at("secure_security_client_identity_key_bundle");
    const IdentitySlotAnswer answer
        = settle(storage.quarantineIdentitySlot(kBundle, raw, QStringLiteral("user_reset"), std::nullopt, true, {}, false));
    EXPECT_FALSE(answer.changed);
    const Json record = recordOf(file(), QStringLiteral("identity_quarantine_v1_") + kBundle);
    EXPECT_EQ(record.at("reset_at"), nowSeconds());
    EXPECT_EQ(record.at("superseded_at"), nowSeconds());
    EXPECT_EQ(settle(storage.readIdentitySlot(kBundle)), std::nullopt);
    EXPECT_FALSE(file().contains("secure_security_client_identity_key_bundle"));
}

TEST_F(IdentitySlots, ASlotThatChangedMeanwhileIsNotQuarantined)
{
    SecureStorageService& storage = runWithSlot(kBundle, Json::array());
    const Json before = file();
    const IdentitySlotAnswer answer
        = settle(storage.quarantineIdentitySlot(kBundle, Json("ENCv3:what-the-caller-saw"), QStringLiteral("malformed_json")));
    EXPECT_TRUE(answer.changed);
    EXPECT_EQ(file(), before);
}

TEST_F(IdentitySlots, OnlyTheFiveSlotsAreRead)
{
    SecureStorageService& storage = rig.startReady();
    EXPECT_EQ(
        messageOf(failureOf(storage.readIdentitySlot(QStringLiteral("auth_api_token")))), QStringLiteral("invalid identity storage slot"));
}

} // namespace
