// The settings dialogs' stores: what they write, and that a failing second write puts the
// first one back.

#include "app/presenters/settings/settings_writes.h"
#include "app/storage/settings_service.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_secure_value_store.h"

#include <gtest/gtest.h>

namespace {

class SettingsWritesTest : public ::testing::Test {
protected:
    void SetUp() override { awaitFuture(settings.init()); }

    std::optional<qint64> persistedInt(const char* key) const
    {
        const std::optional<PreferenceValue> value = store->persisted(QString::fromLatin1(key));
        if (!value)
            return std::nullopt;
        return std::get<qint64>(*value);
    }
    std::optional<bool> persistedBool(const char* key) const
    {
        const std::optional<PreferenceValue> value = store->persisted(QString::fromLatin1(key));
        if (!value)
            return std::nullopt;
        return std::get<bool>(*value);
    }

    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    SettingsService settings { fakePreferencesSource(store) };
    FakeSecureValueStore secrets;
};

TEST_F(SettingsWritesTest, PortsAreStoredExplicitlyAndTheSwitchOnlyWhenItChanged)
{
    awaitTaskReal(saveLocalProxyPorts(settings, 21080, 21081, true));
    EXPECT_EQ(persistedInt("settings_local_socks_port"), 21080);
    EXPECT_EQ(persistedInt("settings_local_http_port"), 21081);
    EXPECT_FALSE(store->writeLog.contains(QStringLiteral("set settings_enable_socks_proxy")));

    awaitTaskReal(saveLocalProxyPorts(settings, 31080, 31081, false));
    EXPECT_EQ(settings.socksPort(), 31080);
    EXPECT_EQ(settings.httpPort(), 31081);
    EXPECT_EQ(persistedBool("settings_enable_socks_proxy"), false);
}

TEST_F(SettingsWritesTest, AFailedSwitchWritePutsThePortsBack)
{
    store->seed(QStringLiteral("settings_local_socks_port"), qint64(25000));
    store->seed(QStringLiteral("settings_local_http_port"), qint64(25001));
    store->failWritesFor.insert(QStringLiteral("settings_enable_socks_proxy"));
    EXPECT_THROW(awaitTaskReal(saveLocalProxyPorts(settings, 31080, 31081, false)), SettingsWriteError);
    EXPECT_EQ(persistedInt("settings_local_socks_port"), 25000);
    EXPECT_EQ(persistedInt("settings_local_http_port"), 25001);
    EXPECT_EQ(settings.socksPort(), 25000);
    EXPECT_EQ(settings.httpPort(), 25001);
    // The session does not keep the switch the file refused either.
    EXPECT_TRUE(settings.socksProxyEnabled());
}

TEST_F(SettingsWritesTest, AFailedSwitchWriteWithoutStoredPortsLeavesTheDefaults)
{
    store->failWritesFor.insert(QStringLiteral("settings_enable_socks_proxy"));
    EXPECT_THROW(awaitTaskReal(saveLocalProxyPorts(settings, 31080, 31081, false)), SettingsWriteError);
    EXPECT_EQ(store->persisted(QStringLiteral("settings_local_socks_port")), std::nullopt);
    EXPECT_EQ(store->persisted(QStringLiteral("settings_local_http_port")), std::nullopt);
    EXPECT_EQ(settings.socksPort(), 21080);
    EXPECT_EQ(settings.httpPort(), 21081);
}

TEST_F(SettingsWritesTest, APortWriteTheFileRefusesIsAFailure)
{
    store->failWritesFor.insert(QStringLiteral("settings_local_http_port"));
    EXPECT_THROW(awaitTaskReal(saveLocalProxyPorts(settings, 31080, 31081, true)), SettingsWriteError);
    EXPECT_EQ(store->persisted(QStringLiteral("settings_local_socks_port")), std::nullopt);
    EXPECT_THROW(awaitTaskReal(saveLocalProxyPorts(settings, 31080, 31080, true)), ArgumentError);
}

TEST_F(SettingsWritesTest, ResetRemovesBothPortsAndKeepsTheSwitch)
{
    store->seed(QStringLiteral("settings_local_socks_port"), qint64(25000));
    store->seed(QStringLiteral("settings_local_http_port"), qint64(25001));
    store->seed(QStringLiteral("settings_enable_socks_proxy"), false);
    awaitTaskReal(resetLocalProxyPorts(settings));
    EXPECT_EQ(settings.socksPort(), 21080);
    EXPECT_EQ(settings.httpPort(), 21081);
    EXPECT_EQ(persistedBool("settings_enable_socks_proxy"), false);
    store->failWritesFor.insert(QStringLiteral("settings_local_socks_port"));
    EXPECT_THROW(awaitTaskReal(resetLocalProxyPorts(settings)), SettingsWriteError);
}

TEST_F(SettingsWritesTest, LanSaveStoresNewCredentialsThenTheSwitch)
{
    awaitTaskReal(
        saveLanExposure(settings, secrets, true, LanProxyCredentials { QStringLiteral("tarnwell"), QStringLiteral("PASSWORD234") }));
    EXPECT_EQ(secrets.values.value(QStringLiteral("lan_proxy_user")), QStringLiteral("tarnwell"));
    EXPECT_EQ(secrets.values.value(QStringLiteral("lan_proxy_pass")), QStringLiteral("PASSWORD234"));
    EXPECT_EQ(persistedBool("settings_lan_proxy_enabled"), true);

    // Only the switch: the credentials are not rewritten.
    secrets.changes.clear();
    awaitTaskReal(saveLanExposure(settings, secrets, false, std::nullopt));
    EXPECT_TRUE(secrets.changes.isEmpty());
    EXPECT_EQ(persistedBool("settings_lan_proxy_enabled"), false);
}

TEST_F(SettingsWritesTest, AFailedSwitchWritePutsTheOldCredentialsBack)
{
    secrets.values.insert(QStringLiteral("lan_proxy_user"), QStringLiteral("tarnwell"));
    secrets.values.insert(QStringLiteral("lan_proxy_pass"), QStringLiteral("OLDPASS"));
    store->failWritesFor.insert(QStringLiteral("settings_lan_proxy_enabled"));
    EXPECT_THROW(awaitTaskReal(saveLanExposure(
                     settings, secrets, true, LanProxyCredentials { QStringLiteral("tarnwell"), QStringLiteral("NEWPASS") })),
        SettingsWriteError);
    EXPECT_EQ(secrets.values.value(QStringLiteral("lan_proxy_pass")), QStringLiteral("OLDPASS"));
    EXPECT_FALSE(settings.lanProxyEnabled());
}

TEST_F(SettingsWritesTest, AFailedSwitchWriteOnFirstUseLeavesNoCredentials)
{
    store->failWritesFor.insert(QStringLiteral("settings_lan_proxy_enabled"));
    EXPECT_THROW(awaitTaskReal(saveLanExposure(
                     settings, secrets, true, LanProxyCredentials { QStringLiteral("tarnwell"), QStringLiteral("NEWPASS") })),
        SettingsWriteError);
    EXPECT_FALSE(secrets.values.contains(QStringLiteral("lan_proxy_user")));
    EXPECT_FALSE(secrets.values.contains(QStringLiteral("lan_proxy_pass")));
}

TEST_F(SettingsWritesTest, BadCredentialsStoreNothing)
{
    EXPECT_THROW(awaitTaskReal(saveLanExposure(settings, secrets, true, LanProxyCredentials { QStringLiteral(" "), QStringLiteral("X") })),
        ArgumentError);
    EXPECT_TRUE(secrets.values.isEmpty());
    EXPECT_EQ(store->persisted(QStringLiteral("settings_lan_proxy_enabled")), std::nullopt);
}

TEST_F(SettingsWritesTest, DnsListIsStoredOrRemovedAndARefusedWriteFails)
{
    awaitTaskReal(saveCustomDnsServers(settings, { QStringLiteral("8.8.8.8"), QStringLiteral("8.8.8.8") }));
    EXPECT_EQ(settings.customDnsServers(), QStringList({ QStringLiteral("8.8.8.8"), QStringLiteral("8.8.8.8") }));
    awaitTaskReal(saveCustomDnsServers(settings, {}));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_custom_dns_servers")), std::nullopt);
    store->failWritesFor.insert(QStringLiteral("settings_custom_dns_servers"));
    EXPECT_THROW(awaitTaskReal(saveCustomDnsServers(settings, { QStringLiteral("1.1.1.1") })), SettingsWriteError);
}

} // namespace
