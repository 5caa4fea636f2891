// The one-time migration into sealed entries, and its flag.

#include "tests/storage/secure/secure_storage_rig.h"

#include "app/storage/secure_envelope.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/known_answer_vectors.h"

#include <gtest/gtest.h>

namespace {

class Migration : public SecureStorageTest {
protected:
    // A run that made the key, then the file as an older release left it.
    void olderRelease(const Json& entries, bool keepFlag = false)
    {
        rig.startReady();
        Json document = file();
        if (!keepFlag)
            document.erase("secure_encrypted_migration_v8");
        for (auto it = entries.begin(); it != entries.end(); ++it)
            document[it.key()] = it.value();
        rig.writeFile(document);
    }
};

TEST_F(Migration, LiftsPlainCopiesSealsPlainValuesAndSetsTheFlag)
{
    const Json envelopes = loadVectors(QStringLiteral("storage/envelopes.json"));
    olderRelease(Json { { "api_domain_nodes", "[\"https://a.example\"]" }, { "user_subscriptions", "[\"mine\"]" },
        { "secure_user_subscriptions", "kept" }, { "secure_lan_proxy_pass", "hunter2" },
        { "secure_user_id", envelopes.at("legacyV1").at(0).at("envelope") } });
    SecureStorageService& storage = rig.startReady();
    const Json after = file();
    EXPECT_EQ(after.at("secure_encrypted_migration_v8"), true);
    EXPECT_FALSE(after.contains("api_domain_nodes"));
    EXPECT_FALSE(after.contains("user_subscriptions"));
    for (const char* key : { "secure_api_domain_nodes", "secure_lan_proxy_pass", "secure_user_id", "secure_user_subscriptions" })
        EXPECT_TRUE(text(after.at(key)).startsWith(QLatin1String("ENCv3:"))) << key;
    EXPECT_EQ(settle(storage.read(QStringLiteral("api_domain_nodes"))), QStringLiteral("[\"https://a.example\"]"));
    // A destination that held a value keeps it; only the plain copy goes.
    EXPECT_EQ(settle(storage.read(QStringLiteral("user_subscriptions"))), QStringLiteral("kept"));
    EXPECT_EQ(settle(storage.read(QStringLiteral("lan_proxy_pass"))), QStringLiteral("hunter2"));
    EXPECT_EQ(settle(storage.read(QStringLiteral("user_id"))), text(envelopes.at("legacyV1").at(0).at("value")));
}

TEST_F(Migration, AnUnrecoverableOldEnvelopeStaysAndTheFlagIsStillWritten)
{
    olderRelease(Json { { "secure_auth_api_token", "ENCv2:" + QByteArray(40, 'q').toBase64().toStdString() } });
    rig.startReady();
    EXPECT_EQ(file().at("secure_encrypted_migration_v8"), true);
    EXPECT_EQ(file().at("secure_auth_api_token"), "ENCv2:" + QByteArray(40, 'q').toBase64().toStdString());
}

TEST_F(Migration, AFlagOfAnotherTypeIsArchivedAndRewrittenAsABoolean)
{
    olderRelease(Json { { "secure_encrypted_migration_v8", "true" } }, true);
    rig.startReady();
    EXPECT_EQ(file().at("secure_encrypted_migration_v8"), true);
    bool archived = false;
    const Json after = file();
    for (const auto& [key, value] : after.items())
        archived = archived || QString::fromStdString(key).startsWith(QLatin1String("storage_field_recovery_v1_"));
    EXPECT_TRUE(archived);
}

TEST_F(Migration, ASetFlagLeavesEverythingAsItIs)
{
    olderRelease(Json { { "secure_lan_proxy_pass", "hunter2" } }, true);
    rig.startReady();
    EXPECT_EQ(file().at("secure_lan_proxy_pass"), "hunter2");
    EXPECT_EQ(file().at("secure_encrypted_migration_v8"), true);
}

TEST_F(Migration, AValueThatCouldNotBeSealedKeepsTheFlagUnsetSoTheNextStartTriesAgain)
{
    auto fake = std::make_shared<FakePreferencesStore>();
    rig.store = fake;
    rig.startReady();
    fake->remove(QStringLiteral("secure_encrypted_migration_v8"));
    fake->seed(QStringLiteral("secure_lan_proxy_pass"), QStringLiteral("hunter2"));
    fake->failWritesFor = { QStringLiteral("secure_lan_proxy_pass") };
    SecureStorageService& storage = rig.startReady();
    EXPECT_FALSE(fake->contains(QStringLiteral("secure_encrypted_migration_v8")));
    EXPECT_EQ(fake->getString(QStringLiteral("secure_lan_proxy_pass")), QStringLiteral("hunter2"));
    EXPECT_EQ(settle(storage.read(QStringLiteral("lan_proxy_pass"))), std::nullopt); // not opened in the clear

    fake->failWritesFor.clear();
    rig.startReady();
    EXPECT_EQ(fake->getBool(QStringLiteral("secure_encrypted_migration_v8")), true);
    EXPECT_TRUE(fake->getString(QStringLiteral("secure_lan_proxy_pass"))->startsWith(QLatin1String("ENCv3:")));
}

} // namespace
