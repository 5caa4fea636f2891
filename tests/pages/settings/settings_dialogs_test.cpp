// The settings page's dialogs offscreen: the local proxy ports (checks as typed, Save, Reset,
// the roll-back of a half save), the custom DNS servers and the LAN exposure.

#include "app/pages/settings/custom_dns_dialog.h"
#include "app/pages/settings/lan_exposure_dialog.h"
#include "app/pages/settings/local_proxy_ports_dialog.h"
#include "app/pages/settings/settings_rows.h"
#include "app/shell/kit/dialog_action_button.h"
#include "tests/pages/settings/settings_page_rig.h"

#include <QClipboard>
#include <QGuiApplication>

namespace {

class SettingsDialogsTest : public SettingsPageRig {
protected:
    void typeInto(const char* key, const QString& text)
    {
        auto* field = find<QLineEdit>(key);
        ASSERT_NE(field, nullptr) << key;
        field->selectAll();
        field->del();
        QTest::keyClicks(field, text);
    }
    bool saveEnabled(const char* key) { return find<TapSurface>(key)->isActive(); }
    QString errorOf(const char* key)
    {
        auto* label = find<QLabel>(key);
        return label && !label->isHidden() ? label->text() : QString();
    }
    void openPorts()
    {
        show();
        page->openLocalProxyPorts();
        settleLong();
        ASSERT_TRUE(shown("local_ports_dialog"));
    }
};

TEST_F(SettingsDialogsTest, PortFieldsAreCheckedAsTyped)
{
    openPorts();
    EXPECT_EQ(find<QLineEdit>("local_ports_socks")->text(), QStringLiteral("21080"));
    EXPECT_EQ(find<QLineEdit>("local_ports_http")->text(), QStringLiteral("21081"));
    EXPECT_TRUE(saveEnabled("local_ports_save"));
    struct Case {
        const char* socks;
        const char* http;
        const char* socksError;
        const char* httpError;
        bool save;
    };
    const Case cases[] = {
        { "1023", "21081", "Port must be within 1024-65535", "", false },
        { "1024", "65535", "", "", true },
        { "21080", "65536", "", "Port must be within 1024-65535", false },
        { "08080", "21081", "", "", true },
        { "21080", "21080", "SOCKS5 and HTTP ports must differ", "SOCKS5 and HTTP ports must differ", false },
        { "", "21081", "", "", false },
    };
    for (const Case& c : cases) {
        typeInto("local_ports_socks", QString::fromLatin1(c.socks));
        typeInto("local_ports_http", QString::fromLatin1(c.http));
        EXPECT_EQ(errorOf("local_ports_socks_error"), QString::fromLatin1(c.socksError)) << c.socks << " " << c.http;
        EXPECT_EQ(errorOf("local_ports_http_error"), QString::fromLatin1(c.httpError)) << c.socks << " " << c.http;
        EXPECT_EQ(saveEnabled("local_ports_save"), c.save) << c.socks << " " << c.http;
    }
}

TEST_F(SettingsDialogsTest, SaveStoresBothPortsClosesAndAsksTheShellToRestart)
{
    openPorts();
    typeInto("local_ports_socks", QStringLiteral("08080"));
    typeInto("local_ports_http", QStringLiteral("28081"));
    tap("local_ports_save");
    settleLong();
    EXPECT_EQ(store->persisted(QStringLiteral("settings_local_socks_port")), PreferenceValue(qint64(8080)));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_local_http_port")), PreferenceValue(qint64(28081)));
    EXPECT_FALSE(shown("local_ports_dialog"));
    EXPECT_EQ(toastText(), QStringLiteral("Ports saved"));
    EXPECT_EQ(portsApplied, 1);
}

TEST_F(SettingsDialogsTest, SwitchingSocksOffStoresUnchangedPortsExplicitly)
{
    openPorts();
    find<QCheckBox>("local_ports_socks_switch")->click();
    tap("local_ports_save");
    settleLong();
    EXPECT_EQ(store->persisted(QStringLiteral("settings_local_socks_port")), PreferenceValue(qint64(21080)));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_local_http_port")), PreferenceValue(qint64(21081)));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_enable_socks_proxy")), PreferenceValue(false));
    EXPECT_EQ(portsApplied, 1);
    EXPECT_EQ(text("settings_status_socks"), QStringLiteral("SOCKS:OFF"));
}

TEST_F(SettingsDialogsTest, AHalfSaveIsRolledBackAndTheDialogStaysOpen)
{
    store->seed(QStringLiteral("settings_local_socks_port"), qint64(25000));
    store->seed(QStringLiteral("settings_local_http_port"), qint64(25001));
    store->failWritesFor.insert(QStringLiteral("settings_enable_socks_proxy"));
    openPorts();
    find<QCheckBox>("local_ports_socks_switch")->click();
    typeInto("local_ports_socks", QStringLiteral("31080"));
    tap("local_ports_save");
    settleLong();
    EXPECT_TRUE(shown("local_ports_dialog"));
    EXPECT_EQ(errorOf("local_ports_socks_error"), QStringLiteral("Save failed. Please retry."));
    EXPECT_TRUE(saveEnabled("local_ports_save"));
    EXPECT_EQ(settings.socksPort(), 25000);
    EXPECT_EQ(store->persisted(QStringLiteral("settings_local_socks_port")), PreferenceValue(qint64(25000)));
    EXPECT_EQ(portsApplied, 0);
}

TEST_F(SettingsDialogsTest, ResetKeepsTheStoredSocksSwitchAndCancelStoresNothing)
{
    store->seed(QStringLiteral("settings_local_socks_port"), qint64(25000));
    store->seed(QStringLiteral("settings_local_http_port"), qint64(25001));
    openPorts();
    find<QCheckBox>("local_ports_socks_switch")->click();
    tap("local_ports_reset");
    settleLong();
    EXPECT_EQ(store->persisted(QStringLiteral("settings_local_socks_port")), std::nullopt);
    EXPECT_EQ(store->persisted(QStringLiteral("settings_enable_socks_proxy")), std::nullopt);
    EXPECT_EQ(toastText(), QStringLiteral("Ports reset"));
    EXPECT_EQ(portsApplied, 1);

    page->openLocalProxyPorts();
    settleLong();
    typeInto("local_ports_socks", QStringLiteral("30000"));
    store->writeLog.clear();
    tap("local_ports_cancel");
    settleLong();
    EXPECT_FALSE(shown("local_ports_dialog"));
    EXPECT_TRUE(store->writeLog.isEmpty());
    EXPECT_EQ(portsApplied, 1);
}

TEST_F(SettingsDialogsTest, DnsServersAreCheckedStrictlyAndStored)
{
    show();
    page->openCustomDns();
    settleLong();
    struct Case {
        const char* first;
        const char* second;
        const char* error;
    };
    const Case cases[] = {
        { "256.1.1.1", "", "\"256.1.1.1\" is not a valid IP address" },
        { " 1.1.1 ", "", "\"1.1.1\" is not a valid IP address" },
        { "8.8.8.8", "fe80:::1", "\"fe80:::1\" is not a valid IP address" },
        { "8.8.8.8", "dns.google", "\"dns.google\" is not a valid IP address" },
    };
    for (const Case& c : cases) {
        typeInto("custom_dns_first", QString::fromLatin1(c.first));
        typeInto("custom_dns_second", QString::fromLatin1(c.second));
        tap("custom_dns_save");
        settle();
        EXPECT_EQ(find<CustomDnsDialog>("custom_dns_dialog")->errorText(), QString::fromLatin1(c.error)) << c.first;
        EXPECT_EQ(store->persisted(QStringLiteral("settings_custom_dns_servers")), std::nullopt);
    }
    typeInto("custom_dns_first", QStringLiteral("8.8.8.8"));
    EXPECT_TRUE(find<CustomDnsDialog>("custom_dns_dialog")->errorText().isEmpty()) << "an edit clears the error";
    typeInto("custom_dns_second", QStringLiteral("2001:4860:4860::8888"));
    tap("custom_dns_save");
    settleLong();
    EXPECT_FALSE(shown("custom_dns_dialog"));
    EXPECT_EQ(settings.customDnsServers(), QStringList({ QStringLiteral("8.8.8.8"), QStringLiteral("2001:4860:4860::8888") }));
    EXPECT_EQ(find<SettingsNavRow>("settings_custom_dns_row")->subtitle(), QStringLiteral("8.8.8.8, 2001:4860:4860::8888"));
}

TEST_F(SettingsDialogsTest, DnsShowsTheFirstTwoStoredAndAStorageFailureInTheDialog)
{
    store->seed(QStringLiteral("settings_custom_dns_servers"),
        QStringList({ QStringLiteral("1.1.1.1"), QStringLiteral("9.9.9.9"), QStringLiteral("8.8.4.4") }));
    awaitFuture(settings.load());
    show();
    page->openCustomDns();
    settleLong();
    EXPECT_EQ(find<QLineEdit>("custom_dns_first")->text(), QStringLiteral("1.1.1.1"));
    EXPECT_EQ(find<QLineEdit>("custom_dns_second")->text(), QStringLiteral("9.9.9.9"));
    store->failWritesFor.insert(QStringLiteral("settings_custom_dns_servers"));
    tap("custom_dns_save");
    settleLong();
    EXPECT_TRUE(shown("custom_dns_dialog"));
    EXPECT_EQ(find<CustomDnsDialog>("custom_dns_dialog")->errorText(), QStringLiteral("Save failed. Please retry."));
    store->failWritesFor.clear();
    typeInto("custom_dns_first", QString());
    typeInto("custom_dns_second", QString());
    tap("custom_dns_save");
    settleLong();
    EXPECT_FALSE(shown("custom_dns_dialog"));
    EXPECT_EQ(store->persisted(QStringLiteral("settings_custom_dns_servers")), std::nullopt);
    EXPECT_EQ(find<SettingsNavRow>("settings_custom_dns_row")->subtitle(), QStringLiteral("Not set — using airport default"));
}

TEST_F(SettingsDialogsTest, LanFirstUseShowsNewCredentialsAndCancelStoresNothing)
{
    show();
    page->openLanExposure();
    settleLong();
    auto* dialog = find<LanExposureDialog>("lan_dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(shown("lan_dialog_password"));
    find<QCheckBox>("lan_dialog_switch")->click();
    settle();
    EXPECT_TRUE(dialog->state().enabled);
    EXPECT_TRUE(dialog->state().credentialsChanged);
    EXPECT_EQ(text("lan_dialog_user"), QStringLiteral("tarnwell"));
    EXPECT_EQ(dialog->state().credentials.pass.size(), 26);
    EXPECT_EQ(text("lan_dialog_password"), QString(26, QChar(0x2022)));
    EXPECT_EQ(text("lan_dialog_address"), QStringLiteral("192.168.1.23")) << "the physical adapter wins over docker0";
    EXPECT_EQ(text("lan_dialog_socks_url"),
        QStringLiteral("socks5://tarnwell:") + QString(26, QChar(0x2022)) + QStringLiteral("@192.168.1.23:21080"));
    tap("lan_dialog_copy_socks_url");
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
        QStringLiteral("socks5://tarnwell:") + dialog->state().credentials.pass + QStringLiteral("@192.168.1.23:21080"));
    EXPECT_EQ(toastText(), QStringLiteral("Copied to clipboard"));
    tap("lan_dialog_password_toggle");
    EXPECT_EQ(text("lan_dialog_password"), dialog->state().credentials.pass);
    tap("lan_dialog_cancel");
    settleLong();
    EXPECT_TRUE(secrets.values.isEmpty());
    EXPECT_EQ(store->persisted(QStringLiteral("settings_lan_proxy_enabled")), std::nullopt);
}

TEST_F(SettingsDialogsTest, LanSaveWhileConnectedAsksForAReconnect)
{
    store->seed(QStringLiteral("settings_lan_proxy_enabled"), true);
    core.setRunning(true);
    show();
    page->openLanExposure();
    settleLong();
    auto* dialog = find<LanExposureDialog>("lan_dialog");
    ASSERT_NE(dialog, nullptr);
    // Stored as on without a password: the dialog opens with new credentials.
    EXPECT_TRUE(dialog->state().credentialsChanged);
    const QString password = dialog->state().credentials.pass;
    tap("lan_dialog_save");
    settleLong();
    EXPECT_EQ(secrets.values.value(QStringLiteral("lan_proxy_pass")), password);
    EXPECT_EQ(toastText(), QStringLiteral("Saved. You're currently connected — reconnect for the new credentials to take effect."));

    page->openLanExposure();
    settleLong();
    EXPECT_FALSE(find<LanExposureDialog>("lan_dialog")->state().credentialsChanged);
    tap("lan_dialog_save");
    settleLong();
    EXPECT_EQ(toastText(), QStringLiteral("LAN proxy settings saved"));
}

TEST_F(SettingsDialogsTest, LanFailedSwitchWriteKeepsTheDialogAndTheOldCredentials)
{
    secrets.values.insert(QStringLiteral("lan_proxy_user"), QStringLiteral("tarnwell"));
    secrets.values.insert(QStringLiteral("lan_proxy_pass"), QStringLiteral("OLDPASSWORD"));
    store->failWritesFor.insert(QStringLiteral("settings_lan_proxy_enabled"));
    show();
    page->openLanExposure();
    settleLong();
    find<QCheckBox>("lan_dialog_switch")->click();
    tap("lan_dialog_regenerate");
    EXPECT_NE(find<LanExposureDialog>("lan_dialog")->state().credentials.pass, QStringLiteral("OLDPASSWORD"));
    tap("lan_dialog_save");
    settleLong();
    EXPECT_TRUE(shown("lan_dialog"));
    EXPECT_TRUE(toastText().startsWith(QStringLiteral("Save failed. Please retry.")));
    EXPECT_EQ(secrets.values.value(QStringLiteral("lan_proxy_pass")), QStringLiteral("OLDPASSWORD"));
}

} // namespace
