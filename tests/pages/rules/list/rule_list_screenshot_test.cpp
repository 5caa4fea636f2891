// Guards the look of the rule subscriptions page (the quota, the airport default groups opened
// and two of the user's groups) in both themes, in a left-to-right and a right-to-left
// language: texts from the user's language, the kit's buttons and switches, no stock grey
// controls. The reference images were checked by eye; a run with VELMORA_UPDATE_SCREENSHOTS=1
// writes new ones.

#include "app/pages/rules/list/rule_sub_list.h"
#include "app/presenters/back_interceptors.h"
#include "app/shell/navigator.h"
#include "app/shell/root/root_app.h"
#include "app/shell/theme/app_theme_controller.h"
#include "app/storage/settings_service.h"
#include "tests/routing/rule_subscriptions_fixture.h"
#include "tests/support/fake_airport_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/screenshot_compare.h"

#include <QImage>
#include <QTest>

using namespace std::chrono_literals;

namespace {

using Shot = ScreenshotShot;

class RuleListScreenshotTest : public RuleSubscriptionsTest, public ::testing::WithParamInterface<Shot> {
protected:
    RuleListScreenshotTest()
    {
        EXPECT_TRUE(settings.load().isReady());
        RuleSubscriptions::setInstance(service.get());
    }
    ~RuleListScreenshotTest() override { RuleSubscriptions::setInstance(nullptr); }

    static RuleEntryList entries(int n)
    {
        RuleEntryList list;
        for (int i = 0; i < n; ++i)
            list.append(RuleEntry(QStringLiteral("h%1.example.com").arg(i), RuleEntryAction::direct));
        return list;
    }
    void settle()
    {
        for (int i = 0; i < 8; ++i) {
            advance(100ms); // past the theme transition
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    FakeUserVisibleErrorEnvironment errors;
    std::shared_ptr<FakePreferencesStore> settingsStore = std::make_shared<FakePreferencesStore>();
    SettingsService settings { fakePreferencesSource(settingsStore) };
    BackInterceptors backHandlers;
    FakeSettingsService shellSettings;
    FakeAirportService airport;
    AppThemeController controller;
};

TEST_P(RuleListScreenshotTest, ThePageMatchesItsReference)
{
    const Shot shot = GetParam();
    api.extraListFields = Json { { "quota_entry_count", 500000 }, { "quota_subscriptions", 5 } };
    api.defaultGroupsJson = { Json { { "group_id", "airport_block" }, { "name", "Ads" }, { "category", "block" }, { "entry_count", 1200 } },
        Json { { "group_id", "airport_cn" }, { "name", "China direct" }, { "category", "cn_direct" }, { "entry_count", 300 } } };
    api.addSubscription(QStringLiteral("Streaming"), entries(3));
    api.addSubscription(QStringLiteral("Work"), entries(2), false);
    shellSettings.setThemeMode(QLatin1String(shot.mode) == QLatin1String("light") ? AppThemeMode::light : AppThemeMode::dark);
    shellSettings.setLanguage(QString::fromLatin1(shot.language));
    RootApp::Neighbours n;
    n.settings = &shellSettings;
    n.branding = &airport;
    n.themeController = &controller;
    RuleSubList* page = nullptr;
    RootApp root(
        Future<void>::ready(),
        [&](Future<void>, QWidget* parent) {
            RuleSubList::Dependencies d;
            d.service = service.get();
            d.settings = &settings;
            d.backHandlers = &backHandlers;
            d.tunnelConnected = [] { return false; };
            d.pickFile = [](const QWidget*) { return Future<std::optional<QString>>::ready(std::nullopt); };
            auto* navigator = new Navigator(parent);
            page = new RuleSubList(std::move(d));
            navigator->setHome(page);
            return navigator;
        },
        n);
    root.resize(1000, 720);
    root.show();
    ASSERT_TRUE(waitUntilTrue([&] {
        settle();
        return page && !page->isLoading();
    }));
    auto* expansion = root.findChild<QWidget*>(QStringLiteral("airport_default_rules_expansion"));
    ASSERT_TRUE(expansion);
    QTest::mouseClick(expansion, Qt::LeftButton, {}, expansion->rect().center());
    settle();
    expectMatchesReference(root.grab().toImage().convertToFormat(QImage::Format_RGB32), QStringLiteral(VELMORA_SCREENSHOT_DIR),
        QStringLiteral("rule_list_%1_%2.png").arg(QLatin1String(shot.mode), QLatin1String(shot.language)));
}

INSTANTIATE_TEST_SUITE_P(ThemesAndLanguages, RuleListScreenshotTest, themesAndLanguages(), shotName);

} // namespace
