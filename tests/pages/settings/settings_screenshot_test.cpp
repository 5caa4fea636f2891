// Guards the look of the settings page (every section, with the connection up), of the chain
// proxy dialog over it (a chosen exit among a node that cannot be one) and of the profile
// page (wide layout) in both themes, in a left-to-right and a right-to-left
// language. The reference images were checked by eye; a run with VELMORA_UPDATE_SCREENSHOTS=1
// writes new ones.

#include "app/egress/own_sources/user_subscription_service.h"
#include "app/egress/screens/chain_proxy_dialog.h"
#include "app/nodes/share_links.h"
#include "app/pages/settings/profile_page.h"
#include "app/pages/settings/settings_page.h"
#include "app/presenters/account_figures.h"
#include "app/shell/root/root_app.h"
#include "app/shell/theme/app_theme_controller.h"
#include "tests/pages/settings/settings_page_rig.h"
#include "tests/support/fake_airport_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/fake_user_subscription_storage.h"
#include "tests/support/screenshot_compare.h"

#include <QImage>

using namespace std::chrono_literals;

namespace {

using Shot = ScreenshotShot;

class SettingsScreenshotTest : public VirtualTimeTest, public ::testing::WithParamInterface<Shot> {
protected:
    QImage render(const std::function<QWidget*(QWidget*)>& build, QSize size)
    {
        const Shot shot = GetParam();
        shellSettings.setThemeMode(QLatin1String(shot.mode) == QLatin1String("light") ? AppThemeMode::light : AppThemeMode::dark);
        shellSettings.setLanguage(QString::fromLatin1(shot.language));
        RootApp::Neighbours n;
        n.settings = &shellSettings;
        n.branding = &airport;
        n.themeController = &controller;
        RootApp root(
            Future<void>::ready(), [&](Future<void>, QWidget* parent) { return build(parent); }, n);
        root.resize(size);
        root.show();
        for (int i = 0; i < 6; ++i) {
            advance(100ms); // past the theme transition
            QCoreApplication::processEvents();
        }
        const QImage image = root.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // A dialog still open is dismissed while the window exists, so its wait ends.
        if (auto* navigator = root.findChild<Navigator*>()) {
            for (ModalRoute* route : navigator->modalRoutes())
                route->close();
            for (int i = 0; i < 6; ++i) {
                advance(100ms);
                QCoreApplication::processEvents();
            }
        }
        return image;
    }

    FakeSettingsService shellSettings;
    FakeAirportService airport;
    AppThemeController controller;
    FakeUserVisibleErrorEnvironment env;
    std::shared_ptr<FakePreferencesStore> store = std::make_shared<FakePreferencesStore>();
    SettingsService settings { fakePreferencesSource(store) };
    FakeSecureValueStore secrets;
    ScriptedCore core;
};

TEST_P(SettingsScreenshotTest, SettingsPageMatchesItsReference)
{
    awaitFuture(settings.init());
    awaitFuture(settings.setCustomDnsServers({ QStringLiteral("1.1.1.1"), QStringLiteral("2606:4700:4700::1111") }));
    awaitFuture(settings.setKillSwitch(true));
    core.socks = 21080;
    core.http = 21081;
    core.setRunning(true);
    const QImage image = render(
        [&](QWidget* parent) {
            SettingsPage::Inputs inputs;
            inputs.language = QString::fromLatin1(GetParam().language);
            inputs.killSwitch = true;
            inputs.onOpenChainProxy = [](QWidget*, const std::optional<Json>&) { return Future<bool>::ready(false); };
            SettingsPage::Neighbours n;
            n.settings = &settings;
            n.secrets = &secrets;
            n.core = &core;
            n.strictUdpBound = [] { return true; };
            n.capabilities = [] {
                return std::optional<Json>(Json { { "outbound_chain",
                    { { "schema_version", "1.0" }, { "supported", true }, { "config_field", "proxySettings.tag" }, { "max_hops", 2 },
                        { "tcp", true }, { "udp", false }, { "fail_closed", true } } } });
            };
            return new SettingsPage(inputs, n, parent);
        },
        QSize(900, 1650));
    expectMatchesReference(image, QStringLiteral(VELMORA_SCREENSHOT_DIR),
        QStringLiteral("settings_%1_%2.png").arg(QLatin1String(GetParam().mode), QLatin1String(GetParam().language)));
}

TEST_P(SettingsScreenshotTest, ChainProxyDialogMatchesItsReference)
{
    awaitFuture(settings.init());
    const QString links = QStringLiteral("ss://aes-256-gcm:pw@tokyo.example:8388#Tokyo\\ntrojan://pw@osaka.example:443#Osaka\\n"
                                         "hysteria2://pw@hy.example:443#Hysteria");
    const QString osakaKey
        = UserSubscriptionService::nodeIdentity(parseShareLinks(QStringLiteral("trojan://pw@osaka.example:443#Osaka")).first());
    FakeUserSubscriptionStorage storage(clock());
    storage.put(QStringLiteral("user_subscriptions"),
        QStringLiteral("[{\"id\":\"m\",\"url\":\"") + links
            + QStringLiteral("\",\"name\":\"My nodes\",\"addedAt\":\"2025-06-01T08:00:00.000\",\"chainExitNodeKey\":\"") + osakaKey
            + QStringLiteral("\",\"chainExitNodeName\":\"Osaka\"}]"));
    storage.put(QStringLiteral("chain_proxy_enabled"), QStringLiteral("true"));
    UserSubscriptionService chain(storage, &clock(), [](const QString&) {
        return Future<TetherResponse>::ready(TetherResponse { 200, QString(), {} });
    });
    const Json chaining { { "outbound_chain",
        { { "schema_version", "1.0" }, { "supported", true }, { "config_field", "proxySettings.tag" }, { "max_hops", 2 }, { "tcp", true },
            { "udp", false }, { "fail_closed", true } } } };
    const QImage image = render(
        [&](QWidget* parent) {
            SettingsPage::Inputs inputs;
            inputs.language = QString::fromLatin1(GetParam().language);
            SettingsPage::Neighbours n;
            n.settings = &settings;
            n.secrets = &secrets;
            n.core = &core;
            auto* page = new SettingsPage(inputs, n, parent);
            Clock::instance().singleShot(Duration(0), page,
                [page, &chain, chaining] { ChainProxyDialog::open(page, chain, OutboundChainCapability::parse(chaining)); });
            return page;
        },
        QSize(900, 820));
    expectMatchesReference(image, QStringLiteral(VELMORA_SCREENSHOT_DIR),
        QStringLiteral("chain_proxy_%1_%2.png").arg(QLatin1String(GetParam().mode), QLatin1String(GetParam().language)));
}

TEST_P(SettingsScreenshotTest, ProfilePageMatchesItsReference)
{
    awaitFuture(settings.init());
    AccountFigures figures;
    figures.planId = 3;
    figures.planName = QStringLiteral("Premium");
    figures.usedGb = 37.5;
    figures.totalGb = 100;
    figures.expiryText = QStringLiteral("2027-01-31");
    figures.balance = 88;
    figures.userInfo = UserInfo {};
    figures.userInfo->email = QStringLiteral("ada@example.com");
    ProfileSource::Neighbours n;
    n.figures = [&]() -> const AccountFigures& { return figures; };
    n.reloadAccount = [] { return Future<void>::ready(); };
    n.deviceList = [] {
        DeviceListResult result;
        result.success = true;
        result.maxDevices = 5;
        DeviceInfo device;
        device.isOnline = true;
        result.devices << device << device;
        return Future<DeviceListResult>::ready(result);
    };
    n.appVersion = [] { return QStringLiteral("1.4.2"); };
    n.coreVersion = [] { return std::optional<QString>(QStringLiteral("2.14.0")); };
    const QImage image = render(
        [&](QWidget* parent) {
            ProfilePage::Actions actions;
            actions.openDevices = [] {};
            actions.openOrders = [] {};
            actions.changePassword = [] {};
            actions.openHelp = [] {};
            actions.openCustomerService = [] {};
            actions.checkForUpdates = [] {};
            actions.logout = [] {};
            auto* source = new ProfileSource(n);
            auto* page = new ProfilePage(actions, source, &settings, parent);
            source->setParent(page);
            return page;
        },
        QSize(1000, 760));
    expectMatchesReference(image, QStringLiteral(VELMORA_SCREENSHOT_DIR),
        QStringLiteral("profile_%1_%2.png").arg(QLatin1String(GetParam().mode), QLatin1String(GetParam().language)));
}

INSTANTIATE_TEST_SUITE_P(ThemesAndLanguages, SettingsScreenshotTest, themesAndLanguages(), shotName);

} // namespace
