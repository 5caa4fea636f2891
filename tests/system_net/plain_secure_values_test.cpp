#include "app/system_net/plain_secure_values.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

namespace {

class PlainSecureValuesTest : public ::testing::Test {
protected:
    template <typename T> bool fails(Future<T> future)
    {
        EXPECT_TRUE(waitUntilReady(future));
        return future.hasError();
    }
    template <typename T> T result(Future<T> future)
    {
        EXPECT_TRUE(waitUntilReady(future));
        if constexpr (std::is_void_v<T>)
            future.result();
        else
            return future.result();
    }

    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
    PlainSecureValues values { [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(prefs); } };
};

TEST_F(PlainSecureValuesTest, KeepsEachNameUnderTheSecurePrefixAsSecureStorageDoes)
{
    result(values.write(QStringLiteral("linux_gnome_proxy_backup_mode"), QStringLiteral("'none'")));
    EXPECT_EQ(prefs->persisted(QStringLiteral("secure_linux_gnome_proxy_backup_mode")), PreferenceValue(QStringLiteral("'none'")));

    prefs->seed(QStringLiteral("secure_linux_kde_proxy_backup_marker"), QStringLiteral("1"));
    EXPECT_EQ(result(values.read(QStringLiteral("linux_kde_proxy_backup_marker"))), std::optional<QString>(QStringLiteral("1")));
    EXPECT_EQ(result(values.read(QStringLiteral("linux_kde_proxy_backup_httpProxy"))), std::nullopt);

    result(values.remove(QStringLiteral("linux_kde_proxy_backup_marker")));
    EXPECT_FALSE(prefs->contains(QStringLiteral("secure_linux_kde_proxy_backup_marker")));
    // Removing what is not there writes nothing.
    const qsizetype writes = prefs->writeLog.size();
    result(values.remove(QStringLiteral("linux_kde_proxy_backup_marker")));
    EXPECT_EQ(prefs->writeLog.size(), writes);
}

TEST_F(PlainSecureValuesTest, AChangeThatMissedTheDiskFails)
{
    // A backup that only lives in memory would be gone after the crash it is there for.
    prefs->failWritesFor = { QStringLiteral("secure_windows_proxy_backup_marker") };
    EXPECT_TRUE(fails(values.write(QStringLiteral("windows_proxy_backup_marker"), QStringLiteral("1"))));
    prefs->seed(QStringLiteral("secure_windows_proxy_backup_server"), QStringLiteral("corp:3128"));
    prefs->failAllWrites = true;
    EXPECT_TRUE(fails(values.remove(QStringLiteral("windows_proxy_backup_server"))));
}

TEST_F(PlainSecureValuesTest, RefusesTheNamesSecureStorageSeals)
{
    for (const QString name : { QStringLiteral("lan_proxy_user"), QStringLiteral("lan_proxy_pass") }) {
        EXPECT_TRUE(fails(values.write(name, QStringLiteral("secret")))) << name.toStdString();
        EXPECT_TRUE(fails(values.read(name))) << name.toStdString();
        EXPECT_TRUE(fails(values.remove(name))) << name.toStdString();
    }
    EXPECT_TRUE(prefs->writeLog.isEmpty());
    EXPECT_TRUE(prefs->keys().isEmpty());
}

} // namespace
