#include "app/presenters/back_interceptors.h"
#include "app/presenters/shell_layout.h"
#include "app/presenters/shell_navigation.h"

#include "tests/support/drive.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace std::chrono_literals;

class ShellNavigationTest : public VirtualTimeTest {
protected:
    ShellNavigationTest()
    {
        ShellNavigation::Neighbours n;
        n.clock = &clock();
        n.backInterceptors = &interceptors;
        n.breadcrumb = [this](const QString& category, const QString& message) {
            EXPECT_EQ(category, QStringLiteral("navigation"));
            crumbs << message;
        };
        n.reloadAccountData = [this] { ++reloads; };
        n.requestCoalescedRefresh = [this] {
            refreshStarts << clock().monotonicNow();
            return Future<void>::ready();
        };
        nav = std::make_unique<ShellNavigation>(std::move(n));
    }

    BackInterceptors interceptors;
    QStringList crumbs;
    int reloads = 0;
    QList<Duration> refreshStarts;
    std::unique_ptr<ShellNavigation> nav;
};

TEST_F(ShellNavigationTest, SwitchingFadesForNinetyMillisecondsThenShowsTheTab)
{
    nav->switchTab(1);
    EXPECT_TRUE(nav->tabSwitching());
    EXPECT_EQ(nav->tabIndex(), 0);
    advance(89ms);
    EXPECT_EQ(nav->tabIndex(), 0);
    advance(1ms);
    EXPECT_EQ(nav->tabIndex(), 1);
    EXPECT_FALSE(nav->tabSwitching());
    EXPECT_EQ(crumbs, QStringList { QStringLiteral("Subscription") });
}

TEST_F(ShellNavigationTest, TheShownTabWithoutSubPageChangesNothing)
{
    nav->switchTab(0);
    EXPECT_FALSE(nav->tabSwitching());
    EXPECT_TRUE(crumbs.isEmpty());
}

TEST_F(ShellNavigationTest, ASecondSwitchWithinTheFadeIsDropped)
{
    nav->switchTab(2);
    advance(40ms);
    nav->switchTab(3);
    advance(200ms);
    EXPECT_EQ(nav->tabIndex(), 2);
    EXPECT_EQ(crumbs, QStringList { QStringLiteral("Invite") });
}

TEST_F(ShellNavigationTest, TheShownTabClosesAnOpenSubPageWithTheFade)
{
    nav->switchTab(4);
    advance(90ms);
    nav->openOrderHistory();
    crumbs.clear();
    nav->switchTab(4);
    EXPECT_EQ(nav->subPage(), SubPage::orderHistory);
    advance(90ms);
    EXPECT_EQ(nav->subPage(), SubPage::none);
    EXPECT_EQ(nav->tabIndex(), 4);
    EXPECT_EQ(crumbs, QStringList { QStringLiteral("Profile") });
}

TEST_F(ShellNavigationTest, AShellGoneBeforeTheWaitEndsChangesNothing)
{
    nav->switchTab(3);
    nav.reset();
    advance(200ms); // the timer belonged to the navigation; nothing runs
    SUCCEED();
}

TEST_F(ShellNavigationTest, NetworkSettingsLeavesBothBreadcrumbs)
{
    nav->openNetworkSettings();
    advance(90ms);
    EXPECT_EQ(nav->tabIndex(), 5);
    EXPECT_EQ(crumbs, (QStringList { QStringLiteral("NetworkSettings"), QStringLiteral("Settings") }));
}

TEST_F(ShellNavigationTest, TabNamesBeyondTheSixReadTabAndTheNumber)
{
    EXPECT_EQ(ShellNavigation::tabName(0), QStringLiteral("Home"));
    EXPECT_EQ(ShellNavigation::tabName(5), QStringLiteral("Settings"));
    EXPECT_EQ(ShellNavigation::tabName(7), QStringLiteral("Tab7"));
}

TEST_F(ShellNavigationTest, OpenersSetTheSubPageWithTheirBreadcrumbs)
{
    struct Case {
        std::function<void(ShellNavigation&)> open;
        SubPage page;
        QString crumb; // empty: none
    };
    const Case cases[] = {
        { [](ShellNavigation& n) { n.openConnectionHistory(); }, SubPage::connectionHistory, QStringLiteral("ConnectionHistory") },
        { [](ShellNavigation& n) { n.openCustomerService(); }, SubPage::customerService, QString() },
        { [](ShellNavigation& n) { n.openTools(); }, SubPage::tools, QStringLiteral("Tools") },
        { [](ShellNavigation& n) { n.openRuleSubscriptions(); }, SubPage::ruleSubscription, QStringLiteral("RuleSubscription") },
        { [](ShellNavigation& n) { n.openDeviceManagement(); }, SubPage::deviceManagement, QStringLiteral("DeviceManagement") },
        { [](ShellNavigation& n) { n.openOrderHistory(); }, SubPage::orderHistory, QStringLiteral("OrderHistory") },
        { [](ShellNavigation& n) { n.openOrderHistoryQuietly(); }, SubPage::orderHistory, QString() },
        { [](ShellNavigation& n) { n.openCheckout(QVariant(7)); }, SubPage::checkout, QString() },
    };
    for (const Case& c : cases) {
        crumbs.clear();
        c.open(*nav);
        EXPECT_EQ(nav->subPage(), c.page) << qPrintable(toString(c.page));
        EXPECT_EQ(crumbs, c.crumb.isEmpty() ? QStringList() : QStringList { c.crumb }) << qPrintable(toString(c.page));
        EXPECT_EQ(nav->tabIndex(), 0);
    }
    EXPECT_EQ(nav->selectedPlan(), QVariant(7));
}

TEST_F(ShellNavigationTest, BackAsksTheNewestInterceptorFirstAndKeepsTheSubPage)
{
    nav->openRuleSubscriptions();
    QStringList asked;
    interceptors.add([&] {
        asked << QStringLiteral("older");
        return true;
    });
    const int editor = interceptors.add([&] {
        asked << QStringLiteral("editor");
        return true;
    });
    nav->closeSubPage();
    EXPECT_EQ(asked, QStringList { QStringLiteral("editor") });
    EXPECT_EQ(nav->subPage(), SubPage::ruleSubscription);
    interceptors.remove(editor);
    interceptors.remove(1);
    nav->closeSubPage();
    EXPECT_EQ(nav->subPage(), SubPage::none);
}

TEST_F(ShellNavigationTest, ClosingTheCheckoutReloadsTheAccountDataOthersDoNot)
{
    nav->openTools();
    nav->closeSubPage();
    EXPECT_EQ(reloads, 0);
    nav->openCheckout(QVariant(1));
    nav->closeSubPage();
    EXPECT_EQ(reloads, 1);
}

TEST_F(ShellNavigationTest, APurchaseGoesHomeReloadsOnceAndRefreshesThreeTimesInOneSeries)
{
    nav->switchTab(1);
    advance(90ms);
    nav->openCheckout(QVariant(3));
    const Duration start = clock().monotonicNow();
    nav->completeCheckout();
    EXPECT_EQ(nav->tabIndex(), 0);
    EXPECT_EQ(nav->subPage(), SubPage::none);
    EXPECT_EQ(reloads, 1);
    advance(5s);
    // A second purchase while the series runs joins it.
    nav->openCheckout(QVariant(4));
    nav->completeCheckout();
    EXPECT_EQ(reloads, 2);
    advance(20s);
    ASSERT_EQ(refreshStarts.size(), 3);
    EXPECT_EQ(refreshStarts[0] - start, 0ms);
    EXPECT_EQ(refreshStarts[1] - start, 4s);
    EXPECT_EQ(refreshStarts[2] - start, 12s);
    EXPECT_FALSE(nav->postPurchaseRefreshRunning());
    nav->goHomeAndRefresh();
    advance(20s);
    EXPECT_EQ(refreshStarts.size(), 6);
}

TEST_F(ShellNavigationTest, AFailedRefreshPassEndsTheSeries)
{
    ShellNavigation::Neighbours n;
    n.clock = &clock();
    int passes = 0;
    n.requestCoalescedRefresh = [&passes] {
        ++passes;
        return Future<void>::failed(std::make_exception_ptr(std::runtime_error("refresh failed")));
    };
    ShellNavigation failing(std::move(n));
    failing.goHomeAndRefresh();
    advance(30s);
    EXPECT_EQ(passes, 1);
    EXPECT_FALSE(failing.postPurchaseRefreshRunning());
}

TEST_F(ShellNavigationTest, SelectionFollowsTheTabAndTheSubPage)
{
    nav->switchTab(5);
    advance(90ms);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(nav->isTabItemSelected(i)) << i;
    EXPECT_TRUE(nav->isSettingsIconSelected());
    nav->switchTab(4);
    advance(90ms);
    nav->openOrderHistory();
    EXPECT_TRUE(nav->isTabItemSelected(4));
    nav->openConnectionHistory();
    EXPECT_FALSE(nav->isTabItemSelected(4));
    EXPECT_FALSE(nav->isSettingsIconSelected());
    EXPECT_TRUE(nav->isBottomItemSelected(4));
}

TEST(ShellLayoutRules, TheWidthDecidesTheLayoutAndTheTabGroup)
{
    EXPECT_EQ(ShellLayoutRules::forWidth(960), ShellLayout::desktop);
    EXPECT_EQ(ShellLayoutRules::forWidth(959.9), ShellLayout::compact);
    EXPECT_EQ(ShellLayoutRules::forWidth(std::nan("")), ShellLayout::desktop);
    EXPECT_EQ(ShellLayoutRules::tabGroupWidth(1160), 380);
    EXPECT_EQ(ShellLayoutRules::tabGroupWidth(1159), 320);
}

TEST(ShellLayoutRules, TheTabGroupGrowsToItsLabelsAsFarAsTheRoomAllows)
{
    struct Case {
        qreal inner;
        int labelsNeed, room, width;
    };
    const Case cases[] = {
        { 1160, 300, 900, 380 }, // short labels: the fixed width
        { 1159, 300, 900, 320 }, { 1000, 600, 700, 600 }, // longer labels: as wide as they need
        { 1000, 800, 700, 700 }, // no wider than the room
        { 1000, 600, 200, 320 }, // never below the fixed width
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShellLayoutRules::tabGroupWidth(c.inner, c.labelsNeed, c.room), c.width)
            << c.inner << " " << c.labelsNeed << " " << c.room;
}

} // namespace
