// The proxy backups and the LAN credentials in the application's secure storage, over a
// real preferences file: backups stay plain entries a later run reads, credentials are
// sealed, and a change that missed the disk fails.

#include "app/system_net/secure_storage_values.h"
#include "tests/storage/secure/secure_storage_rig.h"
#include "tests/support/fake_preferences_store.h"

#include <gtest/gtest.h>

namespace {

class SecureStorageValuesTest : public SecureStorageTest { };

TEST_F(SecureStorageValuesTest, BackupsArePlainEntriesTheNextRunReadsAndRemoves)
{
    SecureStorageValues first(rig.startReady());
    settle(first.write(QStringLiteral("linux_gnome_proxy_backup_mode"), QStringLiteral("'auto'")));
    settle(first.write(QStringLiteral("linux_gnome_proxy_backup_marker"), QStringLiteral("1")));
    EXPECT_EQ(fileText("secure_linux_gnome_proxy_backup_mode"), std::optional<QString>(QStringLiteral("'auto'")));
    EXPECT_EQ(fileText("secure_linux_gnome_proxy_backup_marker"), std::optional<QString>(QStringLiteral("1")));

    // The start after a crash: a new process on the same file.
    SecureStorageValues next(rig.restart());
    EXPECT_EQ(settle(next.read(QStringLiteral("linux_gnome_proxy_backup_mode"))), std::optional<QString>(QStringLiteral("'auto'")));
    EXPECT_EQ(settle(next.read(QStringLiteral("linux_kde_proxy_backup_marker"))), std::nullopt);
    settle(next.remove(QStringLiteral("linux_gnome_proxy_backup_marker")));
    settle(next.remove(QStringLiteral("linux_kde_proxy_backup_marker"))); // absent: nothing to do
    EXPECT_FALSE(file().contains("secure_linux_gnome_proxy_backup_marker"));
    EXPECT_TRUE(file().contains("secure_linux_gnome_proxy_backup_mode"));
}

TEST_F(SecureStorageValuesTest, TheLanCredentialsAreNeverStoredInTheClear)
{
    SecureStorageValues values(rig.startReady());
    settle(values.write(QStringLiteral("lan_proxy_user"), QStringLiteral("lan-user")));
    settle(values.write(QStringLiteral("lan_proxy_pass"), QStringLiteral("S3CRETPASSWORD")));
    for (const char* key : { "secure_lan_proxy_user", "secure_lan_proxy_pass" }) {
        ASSERT_TRUE(fileText(key)) << key;
        EXPECT_TRUE(fileText(key)->startsWith(QLatin1String("ENCv3:"))) << key;
    }
    QFile raw(rig.path());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_FALSE(raw.readAll().contains("S3CRETPASSWORD"));

    SecureStorageValues next(rig.restart());
    EXPECT_EQ(settle(next.read(QStringLiteral("lan_proxy_pass"))), std::optional<QString>(QStringLiteral("S3CRETPASSWORD")));
}

TEST_F(SecureStorageValuesTest, AChangeThatMissedTheDiskFails)
{
    // A backup that only lives in memory would be gone after the crash it is there for.
    auto prefs = std::make_shared<FakePreferencesStore>();
    prefs->failWritesFor = { QStringLiteral("secure_windows_proxy_backup_marker") };
    rig.store = prefs;
    SecureStorageValues values(rig.startReady());
    EXPECT_TRUE(failureOf(values.write(QStringLiteral("windows_proxy_backup_marker"), QStringLiteral("1"))));
    EXPECT_FALSE(prefs->contains(QStringLiteral("secure_windows_proxy_backup_marker")));
}

} // namespace
