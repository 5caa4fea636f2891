// The profile page offscreen over a scripted account source: the figures it shows, its
// narrow and wide layouts, the rows that depend on the actions given, the theme buttons,
// the loading and error states, and the device line.

#include "app/pages/settings/profile_page.h"
#include "app/pages/settings/settings_rows.h"
#include "app/presenters/account_figures.h"
#include "app/shell/kit/tap_surface.h"
#include "tests/pages/settings/settings_page_rig.h"

namespace {

class ProfilePageTest : public SettingsPageRig {
protected:
    ProfilePageTest()
    {
        figures.planId = 7;
        figures.planName = QStringLiteral("Pro");
        figures.planActive = true;
        figures.usedGb = 0.5;
        figures.totalGb = 2048;
        figures.expiryText = QStringLiteral("2026-03-07");
        figures.balance = 12.5;
        figures.userInfo = UserInfo {};
        figures.userInfo->email = QStringLiteral("ada@example.com");
        sourceNeighbours.figures = [this]() -> const AccountFigures& { return figures; };
        sourceNeighbours.reloadAccount = [this] {
            ++reloads;
            return reload.future();
        };
        sourceNeighbours.deviceList = [this] { return Future<DeviceListResult>::ready(devices); };
        sourceNeighbours.appVersion = [] { return QStringLiteral("1.4.2"); };
        sourceNeighbours.coreVersion = [this] { return coreVersion; };
        actions.logout = [this] { ++logouts; };
        actions.openDevices = [] {};
        actions.openOrders = [] {};
        actions.openNetworkSettings = [] {};
        actions.checkForUpdates = [] {};
    }

    // A reload a test left pending ends while the page exists, so its load runs out.
    ~ProfilePageTest() override { reload.complete(); }

    ProfilePage* showProfile(int width)
    {
        source = new ProfileSource(sourceNeighbours);
        profile = new ProfilePage(actions, source, &settings);
        source->setParent(profile);
        window.resize(width, 900);
        navigator->resize(window.size());
        navigator->setHome(profile);
        window.show();
        settle();
        return profile;
    }
    // Without the direction isolates around the device line.
    QString subtitleOf(const char* key) { return find<SettingsNavRow>(key)->subtitle().remove(QChar(0x2066)).remove(QChar(0x2069)); }

    AccountFigures figures;
    Completer<void> reload;
    int reloads = 0;
    int logouts = 0;
    DeviceListResult devices;
    std::optional<QString> coreVersion;
    ProfileSource::Neighbours sourceNeighbours;
    ProfilePage::Actions actions;
    ProfileSource* source = nullptr;
    ProfilePage* profile = nullptr;
};

TEST_F(ProfilePageTest, ShowsTheKnownAccountAtOnceAndRefreshesQuietly)
{
    showProfile(500);
    EXPECT_FALSE(profile->loading()) << "a known subscription shows without the loading view";
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(text("profile_account_name"), QStringLiteral("ada@example.com"));
    EXPECT_EQ(text("profile_used_traffic"), QStringLiteral("512 MB"));
    EXPECT_EQ(text("profile_total_traffic"), QStringLiteral("2 TB"));
    EXPECT_EQ(text("profile_expiry"), QStringLiteral("2026-03-07"));
    EXPECT_EQ(text("profile_bandwidth"), QStringLiteral("Unlimited"));
    EXPECT_EQ(text("profile_plan_chip"), QStringLiteral("Pro"));
    EXPECT_EQ(text("profile_status_chip"), QStringLiteral("Active"));
    EXPECT_EQ(text("profile_usage_percent"), QStringLiteral("0%"));
    EXPECT_EQ(subtitleOf("profile_check_updates"), QStringLiteral("v1.4.2"));
    EXPECT_EQ(subtitleOf("profile_core_version"), QStringLiteral("--"));
}

TEST_F(ProfilePageTest, TheBalanceLineNamesTheBalance)
{
    for (const int width : { 500, 1000 }) {
        showProfile(width);
        EXPECT_EQ(text("profile_balance"), QStringLiteral("Balance: \u00a512.50")) << width;
    }
    LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China));
    showProfile(500);
    EXPECT_EQ(text("profile_balance"), QStringLiteral("余额: \u00a512.50")) << "the balance, not a way to pay";
    LocaleController::instance().setLocale(QLocale(QLocale::English));
}

TEST_F(ProfilePageTest, PlanStatesAndExpiryTexts)
{
    struct Case {
        const char* name;
        qint64 planId;
        bool active;
        const char* expiry;
        const char* status;
        const char* expiryShown;
    };
    const Case cases[] = {
        { "active", 7, true, "2026-03-07", "Active", "2026-03-07" },
        { "expired", 7, false, "2025-01-01", "Expired", "2025-01-01" },
        { "no end", 7, true, "", "Active", "Permanent" },
        { "no plan", 0, true, "", "No Subscription", "No Subscription" },
    };
    for (const Case& c : cases) {
        figures.planId = c.planId;
        figures.planActive = c.active;
        figures.expiryText = QString::fromLatin1(c.expiry);
        showProfile(500);
        EXPECT_EQ(text("profile_status_chip"), QString::fromLatin1(c.status)) << c.name;
        EXPECT_EQ(text("profile_expiry"), QString::fromLatin1(c.expiryShown)) << c.name;
    }
}

TEST_F(ProfilePageTest, NarrowAndWideLayoutsAndTheirRows)
{
    showProfile(599);
    EXPECT_FALSE(profile->wideLayout());
    EXPECT_TRUE(shown("profile_network_settings"));
    EXPECT_FALSE(shown("profile_account_card"));
    EXPECT_FALSE(shown("profile_change_password"));
    EXPECT_FALSE(shown("profile_customer_service"));
    EXPECT_FALSE(shown("profile_help"));
    window.resize(600, 900);
    navigator->resize(window.size());
    settle();
    EXPECT_TRUE(profile->wideLayout());
    // Below 960 the shell's bottom bar has no Settings: the profile keeps its way there.
    EXPECT_TRUE(shown("profile_network_settings"));
    EXPECT_TRUE(shown("profile_account_card"));
    EXPECT_EQ(find("profile_account_card")->width(), 330);
    EXPECT_TRUE(shown("profile_user_summary"));
    EXPECT_TRUE(shown("profile_logout_button"));
    for (int width : { 900, 959 }) {
        window.resize(width, 640);
        navigator->resize(window.size());
        settle();
        EXPECT_TRUE(shown("profile_network_settings")) << width;
    }
    // From 960 the title bar's gear leads there.
    window.resize(960, 640);
    navigator->resize(window.size());
    settle();
    EXPECT_FALSE(shown("profile_network_settings"));
}

TEST_F(ProfilePageTest, OptionalRowsFollowTheActionsGiven)
{
    int chats = 0;
    actions.changePassword = [] {};
    actions.openHelp = [] {};
    actions.openTerms = [] {};
    actions.openPrivacy = [] {};
    actions.openCustomerService = [&] { ++chats; };
    showProfile(500);
    for (const char* key : { "profile_change_password", "profile_help", "profile_terms", "profile_privacy", "profile_customer_service" })
        EXPECT_TRUE(shown(key)) << key;
    tap("profile_customer_service");
    EXPECT_EQ(chats, 1);
    tap("profile_logout");
    EXPECT_EQ(logouts, 1);
}

TEST_F(ProfilePageTest, ThemeButtonsStoreTheModeAndMarkTheSelectedOne)
{
    showProfile(500);
    EXPECT_TRUE(find("profile_theme_dark")->property("profile_selected_theme_mode").toBool());
    EXPECT_EQ(find("profile_theme_dark")->accessibleName(), QStringLiteral("Selected theme"));
    EXPECT_EQ(find("profile_theme_light")->accessibleName(), QStringLiteral("Select theme"));
    tap("profile_theme_light");
    settle();
    EXPECT_EQ(store->persisted(QStringLiteral("settings_theme")), PreferenceValue(QStringLiteral("light")));
    EXPECT_TRUE(find("profile_theme_light")->property("profile_selected_theme_mode").toBool());
    EXPECT_FALSE(find("profile_theme_dark")->property("profile_selected_theme_mode").toBool());
}

TEST_F(ProfilePageTest, DeviceLineCountsOnlineDevicesAgainstTheLimit)
{
    struct Case {
        const char* name;
        qint64 limit;
        std::optional<bool> unlimited;
        const char* line;
    };
    const Case cases[] = {
        { "limited", 5, std::nullopt, "2 / 5" },
        { "limit 0 means unlimited", 0, std::nullopt, "2 online" },
        { "999 means unlimited", 999, std::nullopt, "2 online" },
        { "flag wins", 999, false, "2 / 999" },
        { "no limit reported", -1, std::nullopt, "2 / 10" },
    };
    for (const Case& c : cases) {
        devices = DeviceListResult {};
        devices.success = true;
        devices.maxDevices = c.limit;
        devices.unlimited = c.unlimited;
        for (bool online : { true, false, true }) {
            DeviceInfo device;
            device.isOnline = online;
            devices.devices << device;
        }
        showProfile(500);
        reload.complete();
        settle();
        EXPECT_EQ(subtitleOf("profile_devices"), QString::fromLatin1(c.line)) << c.name;
        reload = Completer<void>();
    }
}

TEST_F(ProfilePageTest, NothingKnownShowsLoadingThenTheErrorWithRetry)
{
    figures = AccountFigures {};
    showProfile(500);
    EXPECT_TRUE(profile->loading());
    EXPECT_TRUE(shown("profile_loading"));
    reload.failWith(AppError(QStringLiteral("timeout"), QStringLiteral("request timed out")));
    settle();
    EXPECT_FALSE(profile->loading());
    ASSERT_TRUE(shown("profile_error_state"));
    ASSERT_TRUE(profile->errorText().has_value());
    EXPECT_TRUE(profile->errorText()->contains(QStringLiteral("Trace ID: "))) << profile->errorText()->toStdString();
    reload = Completer<void>();
    tap("profile_retry_button");
    settle();
    EXPECT_EQ(reloads, 2);
    EXPECT_TRUE(profile->loading());
    figures.planId = 0;
    reload.complete();
    settle();
    EXPECT_FALSE(shown("profile_error_state"));
    EXPECT_EQ(text("profile_status_chip"), QStringLiteral("No Subscription"));
}

} // namespace
