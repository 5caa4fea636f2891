#include "app/api/api_config.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_key_manager.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fake_session_cache.h"

#include <gtest/gtest.h>

namespace {

class ApiConfigTest : public VirtualTimeTest {
protected:
    ApiConfigTest()
    {
        ApiConfig::resetSharedState();
        prefs = std::make_shared<FakePreferencesStore>();
    }
    ~ApiConfigTest() override { ApiConfig::resetSharedState(); }

    ApiConfig config()
    {
        ApiConfig::Dependencies deps;
        deps.storage = &storage;
        deps.keys = &keys;
        deps.sessions = &sessions;
        deps.preferences = fakePreferencesSource(prefs);
        return ApiConfig(deps);
    }
    template <typename T> T run(QCoro::Task<T> task) { return awaitVirtual(clock(), std::move(task)); }

    FakeSecureStorage storage;
    FakeKeyManager keys;
    FakeSessionCache sessions;
    std::shared_ptr<FakePreferencesStore> prefs;
};

TEST_F(ApiConfigTest, OlderValuesMoveIntoSecureStorageOnTheFirstRead)
{
    prefs->seed(QStringLiteral("api_token"), PreferenceValue(QStringLiteral("tok")));
    prefs->seed(QStringLiteral("api_auth_data"), PreferenceValue(QStringLiteral("auth")));
    prefs->seed(QStringLiteral("panel_cookie"), PreferenceValue(QStringLiteral("cookie")));
    EXPECT_EQ(run(config().readApiToken()), QStringLiteral("tok"));
    EXPECT_EQ(storage.raw(QStringLiteral("auth_api_auth_data")), QStringLiteral("auth"));
    EXPECT_EQ(run(config().readPanelCookie()), QStringLiteral("cookie"));
    for (const char* key : { "api_token", "api_auth_data", "panel_cookie" })
        EXPECT_FALSE(prefs->contains(QString::fromLatin1(key))) << key;
    // Once per process: a value that appears later is not looked at again.
    prefs->seed(QStringLiteral("panel_cookie"), PreferenceValue(QStringLiteral("late")));
    EXPECT_EQ(run(config().readPanelCookie()), QStringLiteral("cookie"));
    EXPECT_TRUE(prefs->contains(QStringLiteral("panel_cookie")));
}

TEST_F(ApiConfigTest, PlainCopiesNeverStayBesideTheSecureOnes)
{
    storage.put(QStringLiteral("auth_api_token"), QStringLiteral("secure-tok"));
    prefs->seed(QStringLiteral("api_token"), PreferenceValue(QStringLiteral("plain-tok")));
    prefs->seed(QStringLiteral("panel_cookie"), PreferenceValue(QStringLiteral("cookie")));
    EXPECT_EQ(run(config().readApiToken()), QStringLiteral("secure-tok"));
    EXPECT_FALSE(prefs->contains(QStringLiteral("api_token")));
    EXPECT_FALSE(prefs->contains(QStringLiteral("panel_cookie")));
    // A value with no secure copy of its own still moves instead of being lost.
    EXPECT_EQ(storage.raw(QStringLiteral("auth_panel_cookie")), QStringLiteral("cookie"));
}

TEST_F(ApiConfigTest, WritingAnEmptyTokenDeletesItEverywhere)
{
    storage.put(QStringLiteral("auth_api_token"), QStringLiteral("tok"));
    prefs->seed(QStringLiteral("api_token"), PreferenceValue(QStringLiteral("tok")));
    run(config().writeApiToken(QString()));
    EXPECT_FALSE(storage.contains(QStringLiteral("auth_api_token")));
    EXPECT_FALSE(prefs->contains(QStringLiteral("api_token")));
    EXPECT_EQ(run(config().readApiToken()), QString());
    run(config().writeApiAuthData(QStringLiteral("data")));
    EXPECT_EQ(storage.raw(QStringLiteral("auth_api_auth_data")), QStringLiteral("data"));
    storage.put(QStringLiteral("auth_api_auth_data"), QStringLiteral("changed elsewhere"));
    // The memory copy is shared by every instance.
    EXPECT_EQ(run(config().readApiAuthData()), QStringLiteral("data"));
}

TEST_F(ApiConfigTest, TheSessionTokenLivesInTheKeyBundle)
{
    keys.token = QStringLiteral("s1");
    EXPECT_EQ(run(config().readSessionToken()), QStringLiteral("s1"));
    sessions.currentGeneration = 4;
    run(config().writeSessionToken(std::nullopt));
    ASSERT_EQ(keys.commits.size(), 1);
    EXPECT_TRUE(keys.commits[0].clear);
    EXPECT_EQ(keys.commits[0].generation, 4);
    EXPECT_FALSE(run(config().readSessionToken()).has_value());
    run(config().writeSessionToken(QStringLiteral("s2")));
    EXPECT_FALSE(keys.commits[1].clear);
    EXPECT_EQ(keys.commits[1].token, QStringLiteral("s2"));
}

TEST_F(ApiConfigTest, AFailedMigrationGivesUpForThisRun)
{
    prefs->seed(QStringLiteral("api_token"), PreferenceValue(QStringLiteral("tok")));
    storage.failWritesOf.insert(QStringLiteral("auth_api_token"));
    EXPECT_FALSE(run(config().readApiToken()).has_value());
    // Nothing was lost: the plain copy stays where the move failed.
    EXPECT_TRUE(prefs->contains(QStringLiteral("api_token")));
}

} // namespace
