#include "app/connection/tunnel_adoption.h"
#include "app/core/kiln_core_service.h"
#include "app/egress/entry_pool.h"
#include "app/plans/screens/plan_pages.h"
#include "app/presenters/account_figures.h"
#include "app/presenters/root_shell_state.h"
#include "app/presenters/settings_service_source.h"
#include "app/presenters/shell_connection_presenter.h"
#include "app/presenters/shell_navigation.h"
#include "app/shell/root/root_shell_new.h"
#include "app/shell/root/shell_nav_item.h"
#include "app/storage/settings_service.h"

#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/fake_window_manager.h"
#include "tests/support/fixtures.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class RootShellTest : public VirtualTimeTest {
protected:
    FakeUserVisibleErrorEnvironment env;
    RootShellTest()
        : store(std::make_shared<FakePreferencesStore>())
        , settings(fakePreferencesSource(store))
    {
        EXPECT_TRUE(settings.load().isReady());
        previousSource = &SettingsSource::instance();
        source = new SettingsServiceSource(settings);
        SettingsSource::setInstance(source);
    }
    ~RootShellTest() override
    {
        shell.reset();
        SettingsSource::setInstance(previousSource);
        delete source;
    }

    void build(int width)
    {
        RootShellState::Inputs inputs;
        inputs.onLogout = [this] { ++logouts; };
        RootShellState::Services services;
        services.clock = &clock();
        services.settings = &settings;
        services.windowManager = &window;
        services.disconnect = [this] {
            ++disconnects;
            return Future<bool>::ready(true);
        };
        auto* state = new RootShellState(std::move(inputs), RootShellState::ScreenHooks {}, services);
        shell = std::make_unique<RootShellNew>(state, &window);
        shell->resize(width, 700);
        shell->show();
        QApplication::processEvents();
    }

    template <typename T = QWidget> T* find(const char* key) const { return shell->findChild<T*>(QLatin1String(key)); }
    bool shown(const char* key) const
    {
        QWidget* widget = find(key);
        return widget && widget->isVisibleTo(shell.get());
    }
    void click(const char* key)
    {
        QWidget* widget = find(key);
        ASSERT_NE(widget, nullptr) << key;
        QTest::mouseClick(widget, Qt::LeftButton);
    }
    QString contentKey() const { return shell->contentArea()->objectName(); }
    ShellNavigation& nav() const { return shell->state().navigation(); }

    std::shared_ptr<FakePreferencesStore> store;
    SettingsService settings;
    SettingsSource* previousSource = nullptr;
    SettingsServiceSource* source = nullptr;
    FakeWindowManager window;
    std::unique_ptr<RootShellNew> shell;
    int logouts = 0;
    int disconnects = 0;
};

TEST_F(RootShellTest, TheWidthChoosesTheLayoutAtNineHundredSixty)
{
    build(960);
    EXPECT_EQ(shell->currentLayout(), ShellLayout::desktop);
    EXPECT_TRUE(shown("shell_title_bar"));
    EXPECT_FALSE(shown("shell_bottom_bar"));
    for (const char* key : { "sidebar_nav_connect", "sidebar_nav_subscription", "sidebar_nav_invite", "sidebar_nav_announcement",
             "sidebar_nav_profile", "sidebar_connection_history", "sidebar_settings", "sidebar_theme_toggle" })
        EXPECT_TRUE(shown(key)) << key;
    EXPECT_EQ(contentKey(), QStringLiteral("page_content_connect"));
    shell->resize(959, 700);
    QApplication::processEvents();
    EXPECT_EQ(shell->currentLayout(), ShellLayout::compact);
    EXPECT_FALSE(shown("shell_title_bar"));
    for (const char* key : { "mobile_nav_connect", "mobile_nav_subscription", "mobile_nav_invite", "mobile_nav_announcement",
             "mobile_nav_profile", "mobile_nav_connect_indicator" })
        EXPECT_TRUE(shown(key)) << key;
    EXPECT_EQ(contentKey(), QStringLiteral("page_content_connect"));
}

TEST_F(RootShellTest, ATabItemSwitchesAfterTheFadeAndCarriesTheContentKey)
{
    build(1200);
    click("sidebar_nav_subscription");
    EXPECT_EQ(contentKey(), QStringLiteral("page_content_connect"));
    advance(90ms);
    EXPECT_EQ(contentKey(), QStringLiteral("page_content_subscription"));
    EXPECT_TRUE(find<ShellNavItem>("sidebar_nav_subscription")->isSelected());
    EXPECT_FALSE(find<ShellNavItem>("sidebar_nav_connect")->isSelected());
    EXPECT_TRUE(shown("subscription_page"));
}

TEST_F(RootShellTest, TheContentCarriesAnOpacityEffectOnlyWhileItFades)
{
    // A standing effect would nest the pages' own effects (card shadows) inside it, which Qt
    // widgets paint in the wrong places in a real window.
    build(1200);
    EXPECT_EQ(shell->contentArea()->graphicsEffect(), nullptr);
    click("sidebar_nav_subscription");
    advance(32ms);
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(shell->contentArea()->graphicsEffect());
    ASSERT_NE(fade, nullptr);
    EXPECT_LT(fade->opacity(), 1.0);
    advance(1s);
    EXPECT_EQ(contentKey(), QStringLiteral("page_content_subscription"));
    EXPECT_EQ(shell->contentArea()->graphicsEffect(), nullptr);
}

TEST_F(RootShellTest, TheSettingsTabSelectsOnlyTheSettingsIconAndTheHistoryOnlyItsIcon)
{
    build(1200);
    click("sidebar_settings");
    advance(90ms);
    EXPECT_EQ(contentKey(), QStringLiteral("page_content_settings"));
    for (const char* key :
        { "sidebar_nav_connect", "sidebar_nav_subscription", "sidebar_nav_invite", "sidebar_nav_announcement", "sidebar_nav_profile" })
        EXPECT_FALSE(find<ShellNavItem>(key)->isSelected()) << key;
    EXPECT_TRUE(find<ShellNavItem>("sidebar_settings")->isSelected());
    click("sidebar_connection_history");
    EXPECT_EQ(contentKey(), QStringLiteral("page_content_subpage"));
    EXPECT_FALSE(find<ShellNavItem>("sidebar_settings")->isSelected());
    EXPECT_TRUE(find<ShellNavItem>("sidebar_connection_history")->isSelected());
    EXPECT_TRUE(shown("shell_subpage_header"));
    EXPECT_TRUE(shown("subpage_connection_history"));
}

TEST_F(RootShellTest, ASubPageOpenedFromProfileKeepsTheProfileItemAndSurvivesTheCompactLayout)
{
    build(1200);
    click("sidebar_nav_profile");
    advance(90ms);
    nav().openOrderHistory();
    QApplication::processEvents();
    EXPECT_TRUE(find<ShellNavItem>("sidebar_nav_profile")->isSelected());
    EXPECT_TRUE(shown("subpage_order_history"));
    shell->resize(800, 700);
    QApplication::processEvents();
    EXPECT_TRUE(shown("subpage_order_history"));
    EXPECT_TRUE(shown("shell_subpage_header"));
    EXPECT_FALSE(shown("shell_bottom_bar"));
    EXPECT_FALSE(shown("shell_title_bar"));
    // The header's back action closes it; the bottom bar returns.
    nav().closeSubPage();
    QApplication::processEvents();
    EXPECT_TRUE(shown("shell_bottom_bar"));
    EXPECT_EQ(contentKey(), QStringLiteral("page_content_profile"));
}

TEST_F(RootShellTest, OnlyTheSubscriptionPageDependsOnTheLayout)
{
    build(1200);
    for (int tab : { 1, 2, 5 }) {
        nav().switchTab(tab);
        advance(90ms);
    }
    EXPECT_EQ(shell->buildCount(1), 1);
    shell->resize(800, 700);
    QApplication::processEvents();
    for (int tab : { 1, 2, 5 }) {
        nav().switchTab(tab);
        advance(90ms);
    }
    EXPECT_EQ(shell->buildCount(1), 2);
    EXPECT_EQ(shell->buildCount(2), 1);
    EXPECT_EQ(shell->buildCount(5), 1);
    // New actions from the gate rebuild every cached page.
    shell->state().setInputs(RootShellState::Inputs {});
    nav().switchTab(2);
    advance(90ms);
    EXPECT_EQ(shell->buildCount(2), 2);
}

TEST_F(RootShellTest, ATenantWithoutCustomerServiceHasNoIconAndItsSubPageClosesItself)
{
    build(1200);
    EXPECT_FALSE(shown("sidebar_customer_service"));
    nav().openCustomerService();
    advance(0ms);
    EXPECT_EQ(nav().subPage(), SubPage::none);
}

TEST_F(RootShellTest, TheThemeToggleStoresTheModeOppositeToTheOneInEffect)
{
    store->seed(QStringLiteral("settings_theme"), QStringLiteral("light"));
    EXPECT_TRUE(settings.load().isReady());
    build(1200);
    click("sidebar_theme_toggle");
    advance(0ms);
    EXPECT_EQ(settings.themeMode(), AppThemeMode::dark);
    click("sidebar_theme_toggle");
    advance(0ms);
    EXPECT_EQ(settings.themeMode(), AppThemeMode::light);
}

// At the default window width a label drawn wider than its tab would leave ink in the tab's
// outermost columns.
TEST_F(RootShellTest, NoTitleBarTabLabelReachesTheEdgesOfItsTabAtTheDefaultWidth)
{
    build(1000);
    for (const char* key :
        { "sidebar_nav_connect", "sidebar_nav_subscription", "sidebar_nav_invite", "sidebar_nav_announcement", "sidebar_nav_profile" }) {
        auto* tab = find<ShellNavItem>(key);
        ASSERT_NE(tab, nullptr) << key;
        const QImage image = tab->grab().toImage();
        const QRgb background = image.pixel(0, 0);
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x : { 0, 1, image.width() - 2, image.width() - 1 })
                if (qAbs(qGray(image.pixel(x, y)) - qGray(background)) > 40)
                    ++inked;
        EXPECT_EQ(inked, 0) << key << " " << tab->label().toStdString();
    }
}

// The connect control (a box with a shadow effect of its own) came out blank inside the tab
// fade after a theme switch on the profile tab: once the fade back is over, the page is drawn
// without the fade's effect.
TEST_F(RootShellTest, AfterAThemeSwitchOnTheProfileTabTheConnectPageIsDrawnWithoutTheFade)
{
    build(1200);
    click("sidebar_nav_profile");
    advance(400ms);
    ASSERT_EQ(contentKey(), QStringLiteral("page_content_profile"));
    click("profile_theme_dark");
    click("sidebar_nav_connect");
    advance(400ms);
    ASSERT_EQ(contentKey(), QStringLiteral("page_content_connect"));
    EXPECT_EQ(shell->contentArea()->graphicsEffect(), nullptr);
    EXPECT_NE(find("connection_primary_action"), nullptr);
}

// The tab group grows from its 320 or 380 pixels to what the labels need: each shows whole,
// in one line at size 14, at every desktop width, and the group stays clear of the icons.
TEST_F(RootShellTest, TitleBarTabLabelsShowWholeAtTheirNormalSize)
{
    for (int width : { 960, 1280, 1600 }) {
        build(width);
        QWidget* group = find("sidebar_nav_connect")->parentWidget();
        QWidget* actions = find("sidebar_settings")->parentWidget();
        EXPECT_LT(group->geometry().right(), actions->geometry().left()) << width;
        EXPECT_GE(group->width(), width - 36 >= 1160 ? 380 : 320) << width;
        for (const char* key : { "sidebar_nav_connect", "sidebar_nav_subscription", "sidebar_nav_invite", "sidebar_nav_announcement",
                 "sidebar_nav_profile" }) {
            auto* tab = find<ShellNavItem>(key);
            ASSERT_NE(tab, nullptr) << key;
            QFont font = tab->font();
            font.setWeight(QFont::DemiBold);
            const ShellNavItem::FittedLabel fitted = ShellNavItem::fitTitleTabLabel(tab->label(), font, tab->width() - 8);
            EXPECT_EQ(fitted.font.pixelSize(), 14) << width << " " << key;
            EXPECT_EQ(fitted.lines, QStringList { tab->label() }) << width << " " << key;
        }
    }
}

// Below 960 the bottom bar stands in for the title bar; the subscription tab the shell builds
// keeps its way to the order history there too.
TEST_F(RootShellTest, TheCompactSubscriptionTabOffersTheOrderHistory)
{
    build(900);
    ASSERT_EQ(shell->currentLayout(), ShellLayout::compact);
    AccountFigures figures;
    figures.userLoaded = true;
    figures.planId = 1;
    figures.planName = QStringLiteral("Demo");
    std::unique_ptr<QWidget> page(PlanPages::subscriptionTab(
        figures, nav(), [] {}, nullptr));
    page->resize(900, 640);
    page->show();
    QApplication::processEvents();
    QWidget* orders = page->findChild<QWidget*>(QStringLiteral("subscription_view_orders"));
    ASSERT_NE(orders, nullptr);
    ASSERT_TRUE(orders->isVisibleTo(page.get()));
    QTest::mouseClick(orders, Qt::LeftButton, {}, orders->rect().center());
    EXPECT_EQ(nav().subPage(), SubPage::orderHistory);
}

TEST(ShellNavItemLabel, ALongWordShrinksOrIsElidedButNeverOverflows)
{
    QFont font;
    font.setWeight(QFont::DemiBold);
    for (const QString& label : { QStringLiteral("Subscription"), QStringLiteral("Announcements"), QStringLiteral("Home"),
             QStringLiteral("Extraordinarilylongtablabel"), QStringLiteral("Two words") }) {
        const ShellNavItem::FittedLabel fitted = ShellNavItem::fitTitleTabLabel(label, font, 52);
        ASSERT_FALSE(fitted.lines.isEmpty()) << label.toStdString();
        EXPECT_LE(fitted.lines.size(), 2) << label.toStdString();
        EXPECT_LE(fitted.font.pixelSize(), 14);
        EXPECT_GE(fitted.font.pixelSize(), 10);
        const QFontMetrics metrics(fitted.font);
        for (const QString& line : fitted.lines)
            EXPECT_LE(metrics.horizontalAdvance(line), 52) << label.toStdString() << ": " << line.toStdString();
        const QString shown = fitted.lines.join(QString());
        EXPECT_TRUE(shown == QString(label).remove(u' ') || shown.endsWith(QChar(0x2026))) << shown.toStdString();
    }
    // A short label keeps the full size.
    EXPECT_EQ(ShellNavItem::fitTitleTabLabel(QStringLiteral("Home"), font, 52).font.pixelSize(), 14);
    // A word that does not fit is elided on one line, not broken over two.
    const ShellNavItem::FittedLabel cut = ShellNavItem::fitTitleTabLabel(QStringLiteral("Subscription"), font, 40);
    ASSERT_EQ(cut.lines.size(), 1);
    EXPECT_TRUE(cut.lines.first().endsWith(QChar(0x2026))) << cut.lines.first().toStdString();
    EXPECT_TRUE(QStringLiteral("Subscription").startsWith(cut.lines.first().chopped(1))) << cut.lines.first().toStdString();
    EXPECT_EQ(cut.font.pixelSize(), 10);
}

TEST_F(RootShellTest, TheRouteModeSwitchShowsTheTappedModeAndStoresIt)
{
    build(1200);
    const auto selected = [this](const char* key) { return find(key)->property("selected").toBool(); };
    ASSERT_TRUE(selected("route_mode_rule"));
    click("route_mode_global");
    advance(0ms);
    EXPECT_TRUE(selected("route_mode_global"));
    EXPECT_FALSE(selected("route_mode_rule"));
    EXPECT_EQ(settings.routeMode(), QStringLiteral("global"));
    click("route_mode_rule");
    advance(0ms);
    EXPECT_TRUE(selected("route_mode_rule"));
    EXPECT_EQ(settings.routeMode(), QStringLiteral("rule"));
}

TEST_F(RootShellTest, TheTitleBarDragsAndMaximizesTheWindow)
{
    build(1200);
    QWidget* bar = find("shell_title_bar");
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(100, 30));
    EXPECT_TRUE(window.calls.contains(QStringLiteral("startDragging")));
    QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(100, 30));
    EXPECT_TRUE(window.maximized);
}

TEST_F(RootShellTest, TheProfileTabHostsTheProfilePageAndDisposalDisconnects)
{
    build(1200);
    nav().switchTab(4);
    advance(90ms);
    EXPECT_EQ(contentKey(), QStringLiteral("page_content_profile"));
    // This shell has no account service: the first load fails and, with nothing cached, the
    // error panel with its retry action replaces the page's content.
    EXPECT_TRUE(shown("profile_error_state"));
    EXPECT_TRUE(shown("profile_retry_button"));
    EXPECT_FALSE(shown("profile_logout_button"));
    EXPECT_EQ(logouts, 0);
    shell.reset();
    EXPECT_EQ(disconnects, 1);
}

TEST_F(RootShellTest, TheShellFollowsATunnelItDidNotStartAndTellsTheEntryPool)
{
    build(1000);
    shell->state().tunnelAdoption().attachStreams();
    QApplication::processEvents();
    KilnCoreService& core = KilnCoreService::instance();
    ShellConnectionPresenter& presenter = shell->state().presenter();
    ASSERT_NE(presenter.status(), ShellStatus::connected);

    // A connect that finished without the screen (the crash recovery's, say) shows up.
    core.publishConnected(true);
    QApplication::processEvents();
    EXPECT_EQ(presenter.status(), ShellStatus::connected);
    EXPECT_TRUE(EntryPool::instance().tunnelActive());

    // The drop past the 500 ms debounce is an unexpected disconnect: the screen and the
    // entry pool both hear of it.
    clock().advance(Duration(600));
    window.visible = true;
    core.publishConnected(false);
    QApplication::processEvents();
    EXPECT_EQ(presenter.status(), ShellStatus::disconnected);
    EXPECT_FALSE(EntryPool::instance().tunnelActive());
}

} // namespace
