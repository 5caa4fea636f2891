// Values the store cannot use: rescue with other host-bound keys and its memo, restore of
// kept values, the settled bookkeeping of owner-merged values, and old records.

#include "tests/storage/secure/secure_storage_rig.h"

#include "app/storage/secure_envelope.h"
#include "tests/support/known_answer_vectors.h"

#include <gtest/gtest.h>

namespace {

const QString kUdid = QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4");
const QByteArray kVectorMaster = QByteArray::fromHex("00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f");

Json recordOf(const Json& document, const char* key)
{
    if (!document.contains(key) || !document.at(key).is_string())
        return Json();
    return parseJson(document.at(key).get<std::string>()).value_or(Json());
}

class Quarantine : public SecureStorageTest {
protected:
    Quarantine()
    {
        // The master key of this machine is the vectors' master key.
        const QByteArray primary = (kUdid + QStringLiteral(":build-host:linux:/home/ada")).toUtf8();
        rig.deriver = [primary](const QByteArray& label, const QByteArray& salt) {
            return label == primary ? kVectorMaster : fastDerive(label, salt);
        };
    }

    int derivations() { return rig.service->core().derivation().derivationsStarted(); }

    // Seeds a record for name holding raws (the first primary), after a run that made the key.
    void seedRecord(const QString& name, const QStringList& raws, const Json& extra = Json::object(), qint64 age = 0)
    {
        Json document = file();
        Json record { { "version", 1 }, { "slot", name.toStdString() }, { "reason", "decrypt_failed" },
            { "quarantined_at", nowSeconds() - age }, { "count", 1 }, { "raw", raws.first().toStdString() }, { "tried", Json::array() } };
        Json more = Json::array();
        for (qsizetype i = 1; i < raws.size(); ++i)
            more.push_back(
                Json { { "raw", raws.at(i).toStdString() }, { "quarantined_at", nowSeconds() - age }, { "tried", Json::array() } });
        if (!more.empty())
            record["more"] = more;
        for (auto it = extra.begin(); it != extra.end(); ++it)
            record[it.key()] = it.value();
        const bool slot
            = name.startsWith(QLatin1String("security_client_")) || name == QLatin1String("security_desktop_qr_login_operation");
        document[((slot ? QStringLiteral("identity_quarantine_v1_") : QStringLiteral("storage_unreadable_v1_")) + name).toStdString()]
            = compactJsonStd(record);
        rig.writeFile(document);
    }

    QString sealedUnderMaster(const QString& value, const QString& prefKey)
    {
        return SecureEnvelope::sealWithNonce(value, prefKey, kVectorMaster, QByteArray(12, '\x07'));
    }
};

TEST_F(Quarantine, AValueNoCandidateOpensIsRememberedSoLaterReadsSkipTheDerivations)
{
    rig.startReady();
    Json document = file();
    const QString foreign = SecureEnvelope::sealWithNonce(
        QStringLiteral("x"), QStringLiteral("secure_auth_api_token"), QByteArray(32, 'B'), QByteArray(12, '\0'));
    document["secure_auth_api_token"] = foreign.toStdString();
    rig.writeFile(document);

    SecureStorageService& storage = rig.startReady();
    const int before = derivations();
    EXPECT_EQ(settle(storage.read(QStringLiteral("auth_api_token"))), std::nullopt);
    EXPECT_EQ(derivations() - before, 4); // none_live and the three drop_* labels
    const Json registry = recordOf(file(), "storage_meta_v1_unreadable");
    const Json& entry = registry.at("secure_auth_api_token");
    EXPECT_EQ(entry.at("sha"), Crypto::hex(Crypto::sha256(foreign.toUtf8())).left(16).toStdString());
    EXPECT_EQ(entry.at("at"), nowSeconds());
    const Json vectors = loadVectors(QStringLiteral("storage/secure_storage_tags.json"));
    ASSERT_EQ(vectors.at("memo").size(), 3u);
    for (const Json& memo : vectors.at("memo"))
        EXPECT_TRUE(std::find(entry.at("tried").begin(), entry.at("tried").end(), memo.at("tag")) != entry.at("tried").end())
            << memo.at("label").get<std::string>();
    EXPECT_EQ(rig.journal.filter(QStringLiteral("stage=v3-fallback-exhausted")).size(), 1);

    // Every candidate is in the memo: no derivation, no journal line, reason "memo".
    EXPECT_EQ(settle(storage.read(QStringLiteral("auth_api_token"))), std::nullopt);
    EXPECT_TRUE(rig.diagnostics->notes().contains(QStringLiteral("decrypt[auth_api_token]=memo")));
    EXPECT_EQ(rig.journal.filter(QStringLiteral("stage=v3-fallback-exhausted")).size(), 1);

    // A later run keeps the memo while the value and the key are the same.
    SecureStorageService& next = rig.restart();
    settle(next.ready());
    const int afterStart = derivations();
    EXPECT_EQ(settle(next.read(QStringLiteral("auth_api_token"))), std::nullopt);
    EXPECT_EQ(derivations(), afterStart);

    // 30 days on the entry is pruned at start-up and the candidates are tried again.
    clock().setWallTime(clock().wallNow().addSecs(2592000));
    SecureStorageService& late = rig.restart();
    settle(late.ready());
    settle(late.pendingWrite());
    EXPECT_FALSE(file().contains("storage_meta_v1_unreadable"));
    const int lateStart = derivations();
    settle(late.read(QStringLiteral("auth_api_token")));
    EXPECT_EQ(derivations() - lateStart, 4);
}

TEST_F(Quarantine, TheRegistryIsBoundedAndABrokenOneIsReplaced)
{
    rig.startReady();
    Json document = file();
    Json registry = Json::object();
    for (int i = 0; i < 70; ++i)
        registry[QStringLiteral("secure_name_%1").arg(i).toStdString()]
            = Json { { "sha", "00" }, { "tried", Json::array() }, { "at", nowSeconds() - 1000 + i } };
    registry["secure_name_no_time"] = Json { { "sha", "00" } };
    document["storage_meta_v1_unreadable"] = compactJsonStd(registry);
    rig.writeFile(document);
    rig.startReady();
    const Json pruned = recordOf(file(), "storage_meta_v1_unreadable");
    EXPECT_EQ(pruned.size(), 64u);
    EXPECT_FALSE(pruned.contains("secure_name_0"));
    EXPECT_FALSE(pruned.contains("secure_name_no_time"));
    EXPECT_TRUE(pruned.contains("secure_name_69"));

    document = file();
    document["storage_meta_v1_unreadable"] = "{not json";
    const QString foreign
        = SecureEnvelope::sealWithNonce(QStringLiteral("x"), QStringLiteral("secure_user_id"), QByteArray(32, 'C'), QByteArray(12, '\0'));
    document["secure_user_id"] = foreign.toStdString();
    rig.writeFile(document);
    SecureStorageService& storage = rig.startReady();
    EXPECT_EQ(settle(storage.read(QStringLiteral("user_id"))), std::nullopt);
    EXPECT_TRUE(recordOf(file(), "storage_meta_v1_unreadable").contains("secure_user_id"));
}

TEST_F(Quarantine, AKeptValueIsRestoredOnceSomeKeyOpensIt)
{
    rig.startReady();
    seedRecord(
        QStringLiteral("auth_api_token"), { sealedUnderMaster(QStringLiteral("tok-kept"), QStringLiteral("secure_auth_api_token")) });
    SecureStorageService& storage = rig.start();
    settle(storage.ready()); // the housekeeping pass restores it
    settle(storage.pendingWrite());
    EXPECT_EQ(settle(storage.read(QStringLiteral("auth_api_token"))), QStringLiteral("tok-kept"));
    const Json record = recordOf(file(), "storage_unreadable_v1_auth_api_token");
    EXPECT_FALSE(record.contains("raw"));
    EXPECT_FALSE(record.contains("tried"));
    EXPECT_EQ(record.at("restored_via"), "primary");
    EXPECT_EQ(record.at("restored_at"), nowSeconds());
    EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("state_restored")));
    EXPECT_TRUE(rig.diagnostics->notes().contains(QStringLiteral("state_restore[auth_api_token]=primary")));
}

struct ClosedRecordCase {
    const char* name;
    const char* stamp;
};

void PrintTo(const ClosedRecordCase& row, std::ostream* out)
{
    *out << row.name;
}

class ClosedRecords : public Quarantine, public ::testing::WithParamInterface<ClosedRecordCase> { };

TEST_P(ClosedRecords, AreNeverRestored)
{
    rig.startReady();
    seedRecord(QStringLiteral("auth_api_token"), { sealedUnderMaster(QStringLiteral("tok-kept"), QStringLiteral("secure_auth_api_token")) },
        Json { { GetParam().stamp, nowSeconds() } });
    SecureStorageService& storage = rig.startReady();
    EXPECT_EQ(settle(storage.read(QStringLiteral("auth_api_token"))), std::nullopt);
    EXPECT_FALSE(file().contains("secure_auth_api_token"));
    EXPECT_TRUE(recordOf(file(), "storage_unreadable_v1_auth_api_token").contains("raw"));
}

INSTANTIATE_TEST_SUITE_P(Stamps, ClosedRecords,
    ::testing::Values(ClosedRecordCase { "superseded", "superseded_at" }, ClosedRecordCase { "reset", "reset_at" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Quarantine, OlderEnvelopeGenerationsOpenAndOnlyTheSecondIsResealed)
{
    SecureStorageService& first = rig.startReady();
    const std::optional<QByteArray> v2Key = settle(first.core().derivation().legacyV2MasterKey());
    ASSERT_TRUE(v2Key);
    const QString v2 = QStringLiteral("ENCv2:")
        + SecureEnvelope::sealWithNonce(
            QStringLiteral("old-token"), QStringLiteral("secure_auth_api_token"), *v2Key, QByteArray(12, '\x01'))
              .mid(6);
    const Json envelopes = loadVectors(QStringLiteral("storage/envelopes.json"));
    const QString v1 = text(envelopes.at("legacyV1").at(0).at("envelope"));
    Json document = file();
    document["secure_auth_api_token"] = v2.toStdString();
    document["secure_user_id"] = v1.toStdString();
    rig.writeFile(document);

    SecureStorageService& storage = rig.startReady();
    EXPECT_EQ(settle(storage.decryptStored(v2, QStringLiteral("secure_auth_api_token"))).reason, QStringLiteral("v2"));
    // A copy: a settled write removes itself from the list.
    const QList<Future<void>> writes = storage.core().pendingBackgroundWrites;
    for (const Future<void>& write : writes)
        settle(write);
    EXPECT_TRUE(fileText("secure_auth_api_token")->startsWith(QLatin1String("ENCv3:")));
    EXPECT_EQ(settle(storage.read(QStringLiteral("auth_api_token"))), QStringLiteral("old-token"));
    const DecryptOutcome v1Outcome = settle(storage.decryptStored(v1, QStringLiteral("secure_user_id")));
    EXPECT_EQ(v1Outcome.value, text(envelopes.at("legacyV1").at(0).at("value")));
    EXPECT_EQ(v1Outcome.reason, QStringLiteral("v1"));
}

TEST_F(Quarantine, SettlingUsesTheTagsOfTheHeldKeys)
{
    const QString name = QStringLiteral("payment_plan_order_submission_fences");
    rig.startReady();
    seedRecord(name, { sealedUnderMaster(QStringLiteral("[]"), QStringLiteral("secure_") + name) });
    SecureStorageService& storage = rig.startReady();
    const Json vectors = loadVectors(QStringLiteral("storage/secure_storage_tags.json"));
    Json expected;
    for (const Json& row : vectors.at("settled")) {
        if (row.at("masterKey") == kVectorMaster.toHex().toStdString() && row.at("name") == name.toStdString()
            && row.at("entryId") == "order-1001")
            expected = row;
    }
    ASSERT_TRUE(expected.is_object());

    const SettledState before = settle(storage.readSettledState(name));
    EXPECT_EQ(before.tagsFor(QStringLiteral("order-1001")).value(0), text(expected.at("entryTag")));
    EXPECT_EQ(before.settledTimeOf(QStringLiteral("order-1001")), std::nullopt);

    EXPECT_TRUE(settle(storage.settleOwnerMerged(name, QStringLiteral("order-1001"), 1700000000)));
    const Json record = recordOf(file(), "storage_unreadable_v1_payment_plan_order_submission_fences");
    EXPECT_EQ(record.at("settled").at(expected.at("entryTag").get<std::string>()), 1700000000);
    EXPECT_EQ(record.at("settled_by").at(expected.at("entryTag").get<std::string>()), expected.at("settlerTag"));
    const SettledState after = settle(storage.readSettledState(name));
    EXPECT_EQ(after.settledTimeOf(QStringLiteral("order-1001")), 1700000000);
    EXPECT_EQ(after.unsettledCount, 0);
    EXPECT_EQ(after.settledLost, std::nullopt);

    int writes = 0;
    rig.changeObserver = [&writes](const QString&) { ++writes; };
    SecureStorageService& again = rig.startReady();
    writes = 0;
    EXPECT_TRUE(settle(again.settleOwnerMerged(name, QStringLiteral("order-1001"), 1700000000)));
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(messageOf(failureOf(again.settleOwnerMerged(QStringLiteral("auth_api_token"), QStringLiteral("x"), 1))),
        QStringLiteral("not an owner-merged value"));
}

TEST_F(Quarantine, EntriesSettledByNoHeldKeyCountAsLost)
{
    const QString name = QStringLiteral("user_subscriptions");
    rig.startReady();
    seedRecord(name, { QStringLiteral("ENCv3:@@@") },
        Json { { "settled", { { "aaaa", 100 }, { "bbbb", 250 }, { "cccc", "not a time" } } }, { "settled_by", "*" } });
    SecureStorageService& storage = rig.startReady();
    const SettledState state = settle(storage.readSettledState(name));
    EXPECT_EQ(state.settled.size(), 2);
    EXPECT_EQ(state.settledLost, 250);
    EXPECT_EQ(state.unsettledCount, 2);

    const SettledState none = settle(storage.readSettledState(QStringLiteral("payment_plan_order_submission_fences")));
    EXPECT_TRUE(none.settled.isEmpty());
    EXPECT_EQ(none.settledLost, std::nullopt);
    EXPECT_EQ(none.unsettledCount, 0);
}

TEST_F(Quarantine, RecoveryCandidatesAreTakenOutOnceTheOwnerAcceptsThem)
{
    const QString name = QStringLiteral("user_subscriptions");
    rig.startReady();
    seedRecord(name,
        { sealedUnderMaster(QStringLiteral("[\"first\"]"), QStringLiteral("secure_user_subscriptions")),
            sealedUnderMaster(QStringLiteral("[\"second\"]"), QStringLiteral("secure_user_subscriptions")), QStringLiteral("ENCv3:@@@") });
    SecureStorageService& storage = rig.startReady();
    const QList<RecoveryCandidate> candidates = settle(storage.recoveryCandidates(name));
    ASSERT_EQ(candidates.size(), 2);
    EXPECT_EQ(candidates.at(0).value, QStringLiteral("[\"first\"]"));
    EXPECT_EQ(candidates.at(1).value, QStringLiteral("[\"second\"]"));
    EXPECT_TRUE(settle(candidates.at(1).accept()));
    const Json record = recordOf(file(), "storage_unreadable_v1_user_subscriptions");
    EXPECT_EQ(record.at("more").size(), 1u);
    EXPECT_EQ(record.at("restored_via"), "primary");
    EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("state_restored")));
    // Accepting a raw that is gone already answers true and changes nothing.
    const Json before = file();
    EXPECT_TRUE(settle(candidates.at(1).accept()));
    EXPECT_EQ(file(), before);
}

TEST_F(Quarantine, ARecordClosedByAResetOffersNoCandidates)
{
    const QString name = QStringLiteral("user_subscriptions");
    rig.startReady();
    seedRecord(name, { sealedUnderMaster(QStringLiteral("[]"), QStringLiteral("secure_user_subscriptions")) }, Json { { "reset_at", 1 } });
    EXPECT_TRUE(settle(rig.startReady().recoveryCandidates(name)).isEmpty());
}

TEST_F(Quarantine, RawsThirtyDaysOldAreDroppedExceptThoseOfThePlanOrderFences)
{
    rig.startReady();
    seedRecord(QStringLiteral("auth_api_token"), { QStringLiteral("ENCv3:@@@") }, Json::object(), 2592000);
    Json document = file();
    rig.writeFile(document);
    seedRecord(QStringLiteral("payment_plan_order_submission_fences"), { QStringLiteral("ENCv3:###") }, Json::object(), 2592000 * 3);
    rig.startReady();
    const Json token = recordOf(file(), "storage_unreadable_v1_auth_api_token");
    EXPECT_FALSE(token.contains("raw"));
    EXPECT_EQ(token.at("expired_at"), nowSeconds());
    const Json fences = recordOf(file(), "storage_unreadable_v1_payment_plan_order_submission_fences");
    EXPECT_EQ(fences.at("raw"), "ENCv3:###");
}

} // namespace
