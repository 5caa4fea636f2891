// The local identity reset's purge over a real preferences file: every identity slot moved
// aside for good, records of slots already gone closed, the reset time stored, and a slot that
// another writer keeps rewriting.

#include "tests/storage/secure/secure_storage_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

const QStringList kSlots = { QStringLiteral("security_client_identity_pending_operation"),
    QStringLiteral("security_client_identity_auth_operations"), QStringLiteral("security_desktop_qr_login_operation"),
    QStringLiteral("security_client_mutation_operations"), QStringLiteral("security_client_identity_key_bundle") };

Json identitySlotPurgeTestRecordOf(const Json& document, const QString& slot)
{
    const std::string key = (QStringLiteral("identity_quarantine_v1_") + slot).toStdString();
    if (!document.contains(key) || !document.at(key).is_string())
        return Json();
    return parseJson(document.at(key).get<std::string>()).value_or(Json());
}

// Delegates to the file store; while armed, every reload first lets "another writer" put a new
// value for one key on disk.
class RewritingStore : public PreferencesStore {
public:
    RewritingStore(std::shared_ptr<PreferencesStore> inner, StorageRig& rig)
        : m_inner(std::move(inner))
        , m_rig(rig)
    {
    }
    std::optional<PreferenceValue> value(const QString& key) const override { return m_inner->value(key); }
    bool contains(const QString& key) const override { return m_inner->contains(key); }
    QStringList keys() const override { return m_inner->keys(); }
    std::optional<Json> rawValue(const QString& key) const override { return m_inner->rawValue(key); }
    Future<bool> set(const QString& key, const PreferenceValue& value) override { return m_inner->set(key, value); }
    Future<bool> remove(const QString& key) override { return m_inner->remove(key); }
    Future<void> reload() override
    {
        if (!rewriteKey.isEmpty()) {
            Json document = m_rig.fileDocument();
            document[rewriteKey.toStdString()] = "ENCv3:rewritten-" + std::to_string(++rewrites);
            m_rig.writeFile(document);
        }
        return m_inner->reload();
    }

    QString rewriteKey;
    int rewrites = 0;

private:
    std::shared_ptr<PreferencesStore> m_inner;
    StorageRig& m_rig;
};

class IdentitySlotPurgeTest : public SecureStorageTest {
protected:
    // A run whose file holds a sealed journal for each of stored, plus extra members.
    SecureStorageService& runWithSlots(const QStringList& stored, const Json& extra = Json::object())
    {
        SecureStorageService& first = rig.startReady();
        Json document = file();
        for (const QString& slot : stored) {
            const QString prefKey = QStringLiteral("secure_") + slot;
            document[prefKey.toStdString()] = first.seal(QStringLiteral(R"({"storage_version":2,"entries":{}})"), prefKey).toStdString();
        }
        for (auto it = extra.begin(); it != extra.end(); ++it)
            document[it.key()] = it.value();
        rig.writeFile(document);
        // A store kept across runs reads the edited file only when reloaded.
        if (rig.store) {
            EXPECT_TRUE(waitUntilReady(rig.store->reload(), 20000));
        }
        return rig.startReady();
    }
};

TEST_F(IdentitySlotPurgeTest, EverySlotIsMovedAsideForGoodAndTheResetTimeIsStored)
{
    SecureStorageService& storage = runWithSlots(kSlots);
    QMap<QString, std::string> sealed;
    for (const QString& slot : kSlots)
        sealed[slot] = file().at((QStringLiteral("secure_") + slot).toStdString()).get<std::string>();

    EXPECT_EQ(settle(storage.purgeIdentitySlots()), QStringList());

    const Json document = file();
    for (const QString& slot : kSlots) {
        SCOPED_TRACE(slot.toStdString());
        EXPECT_FALSE(document.contains((QStringLiteral("secure_") + slot).toStdString()));
        const Json record = identitySlotPurgeTestRecordOf(document, slot);
        EXPECT_EQ(record.at("reason"), "user_reset");
        EXPECT_EQ(record.at("raw"), sealed[slot]);
        EXPECT_EQ(record.at("reset_at"), nowSeconds());
        EXPECT_EQ(record.at("superseded_at"), nowSeconds());
    }
    EXPECT_EQ(document.at("storage_meta_v1_identity_reset_at"), nowSeconds());
    // The next run restores nothing from the closed records.
    SecureStorageService& next = rig.restart();
    for (const QString& slot : kSlots)
        EXPECT_EQ(settle(next.readIdentitySlot(slot)), std::nullopt) << slot.toStdString();
    EXPECT_FALSE(file().contains("secure_security_client_identity_key_bundle"));
}

TEST_F(IdentitySlotPurgeTest, TheOpenRecordOfASlotAlreadyGoneIsClosedKeepingAnEarlierSupersededTime)
{
    const qint64 earlier = nowSeconds() - 500;
    const auto openRecord = [&](const QString& slot, std::optional<qint64> superseded) {
        Json record { { "version", 1 }, { "slot", slot.toStdString() }, { "reason", "decrypt_failed" }, { "quarantined_at", earlier },
            { "count", 1 }, { "raw", "ENCv3:old" }, { "tried", Json::array() } };
        if (superseded)
            record["superseded_at"] = *superseded;
        return compactJsonStd(record);
    };
    SecureStorageService& storage = runWithSlots({ kSlots[4] },
        Json { { "identity_quarantine_v1_security_client_identity_pending_operation", openRecord(kSlots[0], std::nullopt) },
            { "identity_quarantine_v1_security_desktop_qr_login_operation", openRecord(kSlots[2], earlier) } });
    advance(std::chrono::seconds(10));

    EXPECT_EQ(settle(storage.purgeIdentitySlots()), QStringList());

    const Json pending = identitySlotPurgeTestRecordOf(file(), kSlots[0]);
    EXPECT_EQ(pending.at("reset_at"), nowSeconds());
    EXPECT_EQ(pending.at("superseded_at"), nowSeconds());
    EXPECT_EQ(pending.at("raw"), "ENCv3:old");
    const Json qr = identitySlotPurgeTestRecordOf(file(), kSlots[2]);
    EXPECT_EQ(qr.at("reset_at"), nowSeconds());
    EXPECT_EQ(qr.at("superseded_at"), earlier);
    // No record is made up for a slot that never had one.
    EXPECT_EQ(identitySlotPurgeTestRecordOf(file(), kSlots[1]), Json());
}

TEST_F(IdentitySlotPurgeTest, PurgingTheAuthJournalOfAPendingSignOutRecordsThatTheRevocationIsLost)
{
    SecureStorageService& storage
        = runWithSlots({ kSlots[1] }, Json { { "storage_meta_v1_logout_revocation_pending", R"({"since":1700000000})" } });
    ASSERT_TRUE(storage.logoutRevocationPending());

    EXPECT_EQ(settle(storage.purgeIdentitySlots()), QStringList());

    EXPECT_FALSE(storage.logoutRevocationPending());
    EXPECT_FALSE(file().contains("storage_meta_v1_logout_revocation_pending"));
    EXPECT_EQ(identitySlotPurgeTestRecordOf(file(), kSlots[1]).at("logout_revocation_pending"), true);
    EXPECT_TRUE(rig.outboxReasons().contains(QStringLiteral("logout_revocation_lost")));
}

TEST_F(IdentitySlotPurgeTest, ASlotRewrittenAtEveryAttemptFailsAfterThreeNamingTheSlot)
{
    rig.store = JsonPreferencesStore::open(rig.path());
    auto rewriting = std::make_shared<RewritingStore>(rig.store, rig);
    rig.store = rewriting;
    SecureStorageService& storage = runWithSlots(kSlots);
    rewriting->rewriteKey = QStringLiteral("secure_security_client_identity_auth_operations");

    const std::exception_ptr failure = failureOf(storage.purgeIdentitySlots());

    EXPECT_EQ(messageOf(failure), QStringLiteral("local identity reset incomplete (security_client_identity_auth_operations: changed)"));
    EXPECT_GE(rewriting->rewrites, 3);
    EXPECT_TRUE(identitySlotPurgeTestRecordOf(file(), kSlots[1]).is_null());
    // The slot before it was purged; the key bundle, last in order, is still there.
    EXPECT_FALSE(file().contains("secure_security_client_identity_pending_operation"));
    EXPECT_TRUE(file().contains("secure_security_client_identity_key_bundle"));
    EXPECT_FALSE(file().contains("storage_meta_v1_identity_reset_at"));
}

TEST_F(IdentitySlotPurgeTest, AFailedRecordWriteFailsTheResetWithItsStepAndKeepsTheSlot)
{
    // Read by the worker that writes the file, which the store (the fixture's) may still run
    // after the test body has returned: shared, not on this stack.
    const auto refuse = std::make_shared<std::atomic<bool>>(false);
    JsonPreferencesStore::FileOps ops = JsonPreferencesStore::FileOps::real();
    const auto rename = ops.rename;
    ops.rename = [refuse, rename](const QByteArray& from, const QByteArray& to) { return !*refuse && rename(from, to); };
    rig.store = JsonPreferencesStore::open(rig.path(), ops);
    SecureStorageService& storage = runWithSlots(kSlots);
    *refuse = true;

    const std::exception_ptr failure = failureOf(storage.purgeIdentitySlots());

    *refuse = false;
    EXPECT_EQ(messageOf(failure), QStringLiteral("local identity reset incomplete (security_client_identity_pending_operation: backup)"));
    EXPECT_TRUE(file().contains("secure_security_client_identity_pending_operation"));
    EXPECT_EQ(identitySlotPurgeTestRecordOf(file(), kSlots[0]), Json());
}

} // namespace
