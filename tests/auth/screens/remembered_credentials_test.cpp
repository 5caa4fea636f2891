#include "app/auth/remembered_credentials.h"
#include "app/auth/remembered_credentials_error.h"
#include "app/auth/remembered_prefill.h"

#include "tests/support/drive.h"
#include "tests/support/fake_secure_storage.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

class RememberedCredentialsTest : public VirtualTimeTest {
protected:
    RememberedCredentialsTest()
        : credentials({ [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(storage.prefsHandle()); }, &storage })
    {
    }
    FakePreferencesStore& prefs() { return storage.prefs(); }
    std::optional<RememberedLogin> load() { return drive(clock(), credentials.load()); }
    void save(const QString& email, const QString& password, bool remember) { drive(clock(), credentials.save(email, password, remember)); }

    FakeSecureStorage storage;
    RememberedCredentials credentials;
};

TEST_F(RememberedCredentialsTest, SaveWithTheBoxTickedIsLoadedBackWithThePasswordSealed)
{
    save(QStringLiteral("  demo@velmora.test "), QStringLiteral(" pass word "), true);
    EXPECT_EQ(prefs().persisted(QStringLiteral("remember_me")), std::optional<PreferenceValue>(true));
    EXPECT_EQ(prefs().persisted(QStringLiteral("remember_email")), std::optional<PreferenceValue>(QStringLiteral("demo@velmora.test")));
    EXPECT_EQ(prefs().persisted(QStringLiteral("remember_password_unavailable")), std::optional<PreferenceValue>(false));
    // The password goes only to secure storage, never into a plain preference.
    EXPECT_TRUE(storage.contains(QStringLiteral("auth_remembered_password")));
    for (const QString& key : prefs().keys()) {
        if (key == QLatin1String("secure_auth_remembered_password"))
            continue;
        const std::optional<PreferenceValue> value = prefs().value(key);
        EXPECT_FALSE(value && std::holds_alternative<QString>(*value) && std::get<QString>(*value).contains(QStringLiteral("pass word")))
            << qPrintable(key);
    }

    const std::optional<RememberedLogin> login = load();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->email, QStringLiteral("demo@velmora.test"));
    EXPECT_EQ(login->password, QStringLiteral(" pass word ")); // blanks of a password stay
}

TEST_F(RememberedCredentialsTest, SaveWithTheBoxClearedForgetsEverything)
{
    save(QStringLiteral("demo@velmora.test"), QStringLiteral("secret1"), true);
    prefs().seed(QStringLiteral("remember_password"), QStringLiteral("old layout"));
    save(QStringLiteral("demo@velmora.test"), QStringLiteral("secret1"), false);
    EXPECT_EQ(prefs().persisted(QStringLiteral("remember_me")), std::optional<PreferenceValue>(false));
    EXPECT_FALSE(prefs().contains(QStringLiteral("remember_email")));
    EXPECT_FALSE(prefs().contains(QStringLiteral("remember_password")));
    EXPECT_FALSE(storage.contains(QStringLiteral("auth_remembered_password")));
    EXPECT_FALSE(load());
}

TEST_F(RememberedCredentialsTest, ADroppedSecureWriteFailsTheSaveAndLeavesNothingRemembered)
{
    prefs().failWritesFor.insert(QStringLiteral("secure_auth_remembered_password"));
    Future<void> saved = credentials.save(QStringLiteral("demo@velmora.test"), QStringLiteral("secret1"), true);
    ASSERT_TRUE(driveUntilReady(clock(), saved));
    try {
        saved.result();
        FAIL() << "the save succeeded";
    } catch (const RememberedCredentialsError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("remembered credentials persistence failed"));
    }
    EXPECT_EQ(prefs().persisted(QStringLiteral("remember_me")), std::optional<PreferenceValue>(false));
    EXPECT_FALSE(credentials.isBlocked()); // the fallback confirmed its write
    EXPECT_FALSE(load());
}

TEST_F(RememberedCredentialsTest, AFailedFallbackBlocksLoadsUntilTheNextSuccessfulSave)
{
    prefs().failAllWrites = true;
    Future<void> saved = credentials.save(QStringLiteral("demo@velmora.test"), QStringLiteral("secret1"), true);
    ASSERT_TRUE(driveUntilReady(clock(), saved));
    EXPECT_THROW(saved.result(), RememberedCredentialsError);
    EXPECT_TRUE(credentials.isBlocked());
    prefs().failAllWrites = false;
    prefs().seed(QStringLiteral("remember_me"), true);
    prefs().seed(QStringLiteral("remember_email"), QStringLiteral("x@velmora.test"));
    EXPECT_FALSE(load()); // blocked: nothing is offered
    save(QStringLiteral("demo@velmora.test"), QStringLiteral("secret1"), true);
    EXPECT_TRUE(load());
}

TEST_F(RememberedCredentialsTest, InvalidationKeepsTheAddressAndDropsThePassword)
{
    save(QStringLiteral("demo@velmora.test"), QStringLiteral("secret1"), true);
    drive(clock(), credentials.invalidatePassword([] { return true; }));
    EXPECT_FALSE(storage.contains(QStringLiteral("auth_remembered_password")));
    const std::optional<RememberedLogin> login = load();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->email, QStringLiteral("demo@velmora.test"));
    EXPECT_FALSE(login->password);
}

TEST_F(RememberedCredentialsTest, InvalidationWhoseDeleteFailsStillHidesThePassword)
{
    save(QStringLiteral("demo@velmora.test"), QStringLiteral("secret1"), true);
    storage.failWritesOf.insert(QStringLiteral("auth_remembered_password"));
    Future<void> done = credentials.invalidatePassword([] { return true; });
    ASSERT_TRUE(driveUntilReady(clock(), done));
    EXPECT_THROW(done.result(), RememberedCredentialsError);
    EXPECT_TRUE(storage.contains(QStringLiteral("auth_remembered_password")));
    const std::optional<RememberedLogin> login = load();
    ASSERT_TRUE(login);
    EXPECT_FALSE(login->password); // the flag was written first
}

TEST_F(RememberedCredentialsTest, AnInvalidationThatIsNoLongerCurrentChangesNothing)
{
    save(QStringLiteral("demo@velmora.test"), QStringLiteral("secret1"), true);
    prefs().writeLog.clear();
    drive(clock(), credentials.invalidatePassword([] { return false; }));
    EXPECT_TRUE(prefs().writeLog.isEmpty());
    EXPECT_EQ(load()->password, QStringLiteral("secret1"));
}

TEST_F(RememberedCredentialsTest, OperationsRunOneAfterAnotherInCallOrder)
{
    prefs().holdWrites = true;
    Future<void> first = credentials.save(QStringLiteral("a@velmora.test"), QStringLiteral("one"), true);
    Future<void> second = credentials.save(QStringLiteral("b@velmora.test"), QStringLiteral("two"), true);
    Future<std::optional<RememberedLogin>> loaded = credentials.load();
    QCoreApplication::processEvents();
    EXPECT_EQ(prefs().heldWrites(), 1); // the second waits for the first to end
    for (int round = 0; round < 1000 && !loaded.isReady(); ++round) {
        while (prefs().heldWrites() > 0)
            prefs().releaseNextWrite();
        clock().advance(Duration(1));
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(loaded.isReady());
    EXPECT_NO_THROW(first.result());
    EXPECT_NO_THROW(second.result());
    ASSERT_TRUE(loaded.result());
    EXPECT_EQ(loaded.result()->email, QStringLiteral("b@velmora.test"));
    EXPECT_EQ(loaded.result()->password, QStringLiteral("two"));
}

TEST_F(RememberedCredentialsTest, WronglyTypedPreferencesMakeTheLoadGiveNothingAndBlock)
{
    struct Case {
        const char* key;
        PreferenceValue value;
    };
    for (const Case& c :
        { Case { "remember_me", PreferenceValue(QStringLiteral("true")) }, Case { "remember_email", PreferenceValue(qint64(5)) } }) {
        FakeSecureStorage local;
        RememberedCredentials subject(
            { [&local] { return Future<std::shared_ptr<PreferencesStore>>::ready(local.prefsHandle()); }, &local });
        local.prefs().seed(QStringLiteral("remember_me"), true);
        local.prefs().seed(QStringLiteral("remember_email"), QStringLiteral("demo@velmora.test"));
        local.prefs().seed(QLatin1String(c.key), c.value);
        EXPECT_FALSE(drive(clock(), subject.load())) << c.key;
        EXPECT_TRUE(subject.isBlocked()) << c.key;
    }
}

TEST_F(RememberedCredentialsTest, AnUnreadableSecureStorageGivesTheAddressAlone)
{
    save(QStringLiteral("demo@velmora.test"), QStringLiteral("secret1"), true);
    storage.failReady = true;
    const std::optional<RememberedLogin> login = load();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->email, QStringLiteral("demo@velmora.test"));
    EXPECT_FALSE(login->password);
}

TEST(RememberedPrefillTest, FillsOnlyEmptyFieldsAndNothingForAnotherAddress)
{
    const RememberedLogin remembered { QStringLiteral("demo@velmora.test"), QStringLiteral("secret1") };
    RememberedPrefill other = RememberedPrefill::plan(remembered, QStringLiteral("me@velmora.test"), {});
    EXPECT_FALSE(other.apply);
    EXPECT_FALSE(other.tickRemember);

    RememberedPrefill empty = RememberedPrefill::plan(remembered, {}, {});
    EXPECT_TRUE(empty.tickRemember);
    EXPECT_EQ(empty.email, QStringLiteral("demo@velmora.test"));
    EXPECT_EQ(empty.password, QStringLiteral("secret1"));

    RememberedPrefill typed = RememberedPrefill::plan(remembered, QStringLiteral("demo@velmora.test"), QStringLiteral("typed"));
    EXPECT_TRUE(typed.apply);
    EXPECT_FALSE(typed.email);
    EXPECT_FALSE(typed.password);

    RememberedPrefill noPassword = RememberedPrefill::plan({ QStringLiteral("demo@velmora.test"), QString() }, {}, {});
    EXPECT_FALSE(noPassword.password);
}

} // namespace
