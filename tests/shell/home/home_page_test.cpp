// The home page offscreen, by key: its layout at each width, the canvas texts, the connect
// button's actions, the route mode, and how it takes new inputs from the root shell.

#include "app/core/cored_traffic_rate.h"
#include "app/shell/home/connect_button.h"
#include "app/shell/home/connection_toggle.h"
#include "app/shell/home/home_connection_metrics.h"
#include "app/shell/home/home_page.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/navigator.h"

#include "tests/shell/home/home_test_support.h"
#include "tests/support/fake_airport_service.h"
#include "tests/support/fixtures.h"

#include <QLabel>

#include <QScrollArea>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
class HomePageTest : public VirtualTimeTest {
protected:
    HomePageTest()
        : rates({})
    {
        useEnglish();
        useLightTheme();
        window.resize(1200, 720);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
    }

    HomePageInputs inputs()
    {
        HomePageInputs in;
        in.actions.toggleConnection = [this] { ++toggles; };
        in.actions.setRouteMode = [this](RouteMode m) { modes.append(m); };
        in.actions.selectNode = [this](const ServerNode& n) { selected.append(n.name()); };
        in.openHistory = [this] { ++histories; };
        return in;
    }

    HomePage* makePage(HomePageInputs in, int width = 1200, int height = 720)
    {
        window.resize(width, height);
        navigator->resize(window.size());
        HomePage::Neighbours n;
        n.branding = &airport;
        n.trafficRate = &rates;
        n.latencyFactor = [] { return 1.0; };
        auto* page = new HomePage(std::move(in), n);
        navigator->push(page);
        window.show();
        page->resize(width, height);
        return page;
    }

    static QString text(const QWidget* root, const QString& key)
    {
        auto* label = root->findChild<QLabel*>(key);
        return label ? label->text() : QStringLiteral("<none>");
    }

    QWidget window;
    Navigator* navigator;
    FakeAirportService airport;
    CoredTrafficRate rates;
    int toggles = 0;
    int histories = 0;
    QList<RouteMode> modes;
    QStringList selected;
};
} // namespace

TEST_F(HomePageTest, ConnectAndDisconnectFromTheButtonCallTheShell)
{
    HomePage* page = makePage(inputs());
    auto* wrapper = findKey(page, QStringLiteral("home_connect_button"));
    ASSERT_NE(wrapper, nullptr);
    auto* tile = wrapper->findChild<TapSurface*>(QStringLiteral("node_action_toggle_connection"));
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->accessibleName(), QStringLiteral("Start secure connection"));
    tapWidget(tile);
    EXPECT_EQ(toggles, 1);

    // The shell reports connecting: the tile refuses.
    HomePageInputs connecting = inputs();
    connecting.connection.connecting = true;
    page->setInputs(connecting);
    tile = findKey(page, QStringLiteral("home_connect_button"))->findChild<TapSurface*>(QStringLiteral("node_action_toggle_connection"));
    tapWidget(tile);
    EXPECT_EQ(toggles, 1);

    HomePageInputs connected = inputs();
    connected.connection.connected = true;
    page->setInputs(connected);
    tile = findKey(page, QStringLiteral("home_connect_button"))->findChild<TapSurface*>(QStringLiteral("node_action_toggle_connection"));
    EXPECT_EQ(tile->accessibleName(), QStringLiteral("Disconnect secure connection"));
    tapWidget(tile);
    EXPECT_EQ(toggles, 2);

    HomePageInputs stuck = inputs();
    stuck.connection.disconnecting = true;
    stuck.connection.cleanupPending = true;
    page->setInputs(stuck);
    tile = findKey(page, QStringLiteral("home_connect_button"))->findChild<TapSurface*>(QStringLiteral("node_action_toggle_connection"));
    EXPECT_NE(tile->findChild<QWidget*>(QStringLiteral("cleanup_retry_icon")), nullptr);
    tapWidget(tile);
    EXPECT_EQ(toggles, 3);
}

TEST_F(HomePageTest, LayoutAtEachBreakpoint)
{
    struct Case {
        int w, h;
        bool mobileHeader, twoColumn, titleCompact, metricsCard;
        int buttonWidth;
    };
    const Case cases[] = {
        { 480, 720, true, false, true, false, 252 },
        { 959, 720, true, false, true, false, 252 },
        { 960, 720, false, true, false, true, 252 },
        { 800, 500, true, true, true, true, 252 },
    };
    for (const auto& c : cases) {
        HomePage* page = makePage(inputs(), c.w, c.h);
        const std::string at = std::to_string(c.w) + "x" + std::to_string(c.h);
        EXPECT_EQ(findKey(page, QStringLiteral("mobile_home_history")) != nullptr, c.mobileHeader) << at;
        EXPECT_EQ(findKey(page, QStringLiteral("sidebar_brand")) != nullptr, !c.mobileHeader) << at;
        EXPECT_EQ(page->layoutFlags().twoColumn, c.twoColumn) << at;
        auto* title = page->findChild<QLabel*>(QStringLiteral("home_status_title"));
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->font().pixelSize(), c.titleCompact ? 42 : 52) << at;
        // Not connected: only the two-column card shows the metrics, as placeholders.
        EXPECT_EQ(findKey(page, QStringLiteral("home_connection_metrics")) != nullptr, c.metricsCard) << at;
        EXPECT_EQ(findKey(page, QStringLiteral("home_speed_placeholder")) != nullptr, c.metricsCard) << at;
        EXPECT_EQ(findKey(page, QStringLiteral("connection_primary_action"))->width(), c.buttonWidth) << at;
        auto* canvas = findKey(page, QStringLiteral("home_connection_canvas"));
        auto* left = findKey(page, QStringLiteral("home_status_part"));
        auto* right = findKey(page, QStringLiteral("home_route_part"));
        ASSERT_TRUE(canvas && left && right);
        QCoreApplication::processEvents();
        // Side by side in two columns, else stacked.
        if (c.twoColumn)
            EXPECT_LT(left->geometry().right(), right->geometry().left()) << at;
        else
            EXPECT_LT(left->geometry().bottom(), right->geometry().top()) << at;
        navigator->pop();
        QCoreApplication::processEvents();
    }
}

TEST_F(HomePageTest, ResizingAcrossABreakpointRebuilds)
{
    HomePage* page = makePage(inputs(), 1200, 720);
    EXPECT_NE(findKey(page, QStringLiteral("sidebar_brand")), nullptr);
    page->resize(700, 720);
    EXPECT_TRUE(page->layoutFlags().mobileArrangement);
    EXPECT_NE(findKey(page, QStringLiteral("mobile_home_history")), nullptr);
    tapWidget(findKey(page, QStringLiteral("mobile_home_history")));
    EXPECT_EQ(histories, 1);
}

// The shell's page glow lies under the whole page: nothing between the header and the cards
// may fill the background, or the glow shows only as a band under the title bar.
TEST_F(HomePageTest, TheBodyLeavesThePageBackgroundVisible)
{
    for (const int width : { 1200, 700 }) {
        HomePage* page = makePage(inputs(), width, 720);
        auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("home_scroll"));
        ASSERT_NE(scroll, nullptr);
        ASSERT_NE(scroll->widget(), nullptr);
        EXPECT_FALSE(scroll->widget()->autoFillBackground()) << width;
        EXPECT_FALSE(scroll->viewport()->autoFillBackground()) << width;
        EXPECT_FALSE(scroll->autoFillBackground()) << width;
        navigator->pop();
        QCoreApplication::processEvents();
    }
}

TEST_F(HomePageTest, BrandingCompactAtFullWidth)
{
    auto branding = std::make_shared<ThemeBranding>();
    branding->appName = QStringLiteral("Aurora");
    branding->homeLayout = QStringLiteral("compact");
    airport.applyConfig(branding);
    HomePage* page = makePage(inputs(), 1200, 720);
    EXPECT_TRUE(page->layoutFlags().twoColumn);
    EXPECT_TRUE(page->layoutFlags().compact);
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("home_status_title"))->font().pixelSize(), 42);
    EXPECT_EQ(text(page, QStringLiteral("home_display_name")), QStringLiteral("Aurora"));
    EXPECT_EQ(text(page, QStringLiteral("home_brand_fallback")), QStringLiteral("A"));
}

TEST_F(HomePageTest, DisplayNameAndLetterFallbacks)
{
    HomePage* page = makePage(inputs());
    EXPECT_EQ(text(page, QStringLiteral("home_display_name")), QStringLiteral("velmora"));
    EXPECT_EQ(text(page, QStringLiteral("home_brand_fallback")), QStringLiteral("V"));

    for (const char* logo : { "ftp://logo.example/a.png", "/relative/logo.png" }) {
        auto branding = std::make_shared<ThemeBranding>();
        branding->appName = QStringLiteral("   ");
        branding->logoUrl = QString::fromLatin1(logo);
        airport.applyConfig(branding);
        EXPECT_EQ(text(page, QStringLiteral("home_brand_fallback")), QStringLiteral("T")) << logo;
        EXPECT_EQ(findKey(page, QStringLiteral("home_brand_logo")), nullptr) << logo;
    }
}

TEST_F(HomePageTest, CanvasAndHeaderTitlesFollowTheirOrders)
{
    struct Case {
        bool connected, connecting, disconnecting, failed;
        const char* canvas;
        const char* header;
    };
    const Case cases[] = {
        { false, false, false, false, "Disconnected", "Disconnected" },
        { true, false, false, false, "Connected", "Connected" },
        { true, true, false, false, "Connecting...", "Connected" },
        { false, false, true, false, "Disconnecting…", "Disconnecting…" },
        { false, false, false, true, "Connection failed", "Connection failed" },
        { true, false, true, false, "Disconnecting…", "Disconnecting…" },
    };
    HomePage* page = makePage(inputs());
    for (const auto& c : cases) {
        HomePageInputs in = inputs();
        in.connection.connected = c.connected;
        in.connection.connecting = c.connecting;
        in.connection.disconnecting = c.disconnecting;
        in.connection.failed = c.failed;
        page->setInputs(in);
        EXPECT_EQ(text(page, QStringLiteral("home_status_title")), QString::fromUtf8(c.canvas));
        EXPECT_EQ(findKey(page, QStringLiteral("sidebar_service_status"))->accessibleName(),
            QStringLiteral("velmora. Service Status: ") + QString::fromUtf8(c.header));
    }
    auto* title = page->findChild<ThemedLabel*>(QStringLiteral("home_status_title"));
    EXPECT_EQ(title->textColor(), AppColors::of(title).textPrimary);
    HomePageInputs failed = inputs();
    failed.connection.failed = true;
    page->setInputs(failed);
    title = page->findChild<ThemedLabel*>(QStringLiteral("home_status_title"));
    EXPECT_EQ(title->textColor(), AppColors::of(title).danger);
}

TEST_F(HomePageTest, StatusMessageShownUnlessConnectedOrEqualToTheTitle)
{
    struct Case {
        bool connected, connecting;
        const char* message;
        const char* shown;
    };
    const Case cases[] = {
        { false, true, "  Connecting…  ", nullptr }, // the title apart from "..." against "…"
        { false, true, "Checking the node", "Checking the node" },
        { true, false, "Checking the node", nullptr },
        { false, false, "   ", nullptr },
    };
    HomePage* page = makePage(inputs());
    for (const auto& c : cases) {
        HomePageInputs in = inputs();
        in.connection.connected = c.connected;
        in.connection.connecting = c.connecting;
        in.connection.statusMessage = QString::fromUtf8(c.message);
        page->setInputs(in);
        auto* label = page->findChild<QLabel*>(QStringLiteral("home_status_message"));
        if (c.shown) {
            ASSERT_NE(label, nullptr) << c.message;
            EXPECT_EQ(label->text(), QString::fromUtf8(c.shown));
        } else {
            EXPECT_EQ(label, nullptr) << c.message;
        }
    }
}

TEST_F(HomePageTest, SelectedRouteCard)
{
    HomePage* page = makePage(inputs());
    EXPECT_EQ(text(page, QStringLiteral("home_selected_route_name")), QStringLiteral("No node selected"));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("home_selected_route_info")), nullptr);

    HomePageInputs in = inputs();
    in.nodes.selectedNode = withLatency(nodeWith(QStringLiteral("Tokyo 01"), QStringLiteral("vless")), 87);
    page->setInputs(in);
    EXPECT_EQ(text(page, QStringLiteral("home_selected_route_name")), QStringLiteral("Tokyo 01"));
    EXPECT_EQ(text(page, QStringLiteral("home_selected_route_info")), QStringLiteral("VLESS  ·  87\u00a0ms"));
    in.nodes.selectedNode = withLatency(nodeWith(QStringLiteral("Tokyo 01"), QStringLiteral("vless")), -1, true);
    page->setInputs(in);
    EXPECT_EQ(text(page, QStringLiteral("home_selected_route_info")), QStringLiteral("VLESS  ·  Available (limited speed test)"));
    in.nodes.selectedNode = withLatency(nodeWith(QStringLiteral("Tokyo 01"), QStringLiteral("vless")), -1);
    page->setInputs(in);
    EXPECT_EQ(text(page, QStringLiteral("home_selected_route_info")), QStringLiteral("VLESS  ·  —"));
}

TEST_F(HomePageTest, RouteModeAsksTheShellAndRuleWaitsForTheCore)
{
    HomePageInputs in = inputs();
    in.nodes.routeMode = RouteMode::rule;
    HomePage* page = makePage(in);
    auto* global = findKey<TapSurface>(page, QStringLiteral("route_mode_global"));
    auto* rule = findKey<TapSurface>(page, QStringLiteral("route_mode_rule"));
    EXPECT_TRUE(rule->property("selected").toBool());
    tapWidget(global);
    EXPECT_EQ(modes, QList<RouteMode>({ RouteMode::global }));
    // The page does not switch by itself.
    EXPECT_TRUE(findKey(page, QStringLiteral("route_mode_rule"))->property("selected").toBool());

    in.nodes.ruleModeAvailable = false;
    in.nodes.routeMode = RouteMode::global;
    page->setInputs(in);
    rule = findKey<TapSurface>(page, QStringLiteral("route_mode_rule"));
    EXPECT_TRUE(rule->isDimmed());
    // In the user's language, not the same Chinese sentence in every locale.
    EXPECT_EQ(rule->toolTip(), QStringLiteral("Rule mode is not available in TUN mode with the current core"));
    tapWidget(rule);
    EXPECT_EQ(modes.size(), 1);
}

TEST_F(HomePageTest, ManageRoutingRulesOnlyWhenOffered)
{
    HomePage* page = makePage(inputs());
    EXPECT_EQ(findKey(page, QStringLiteral("home_manage_routing_rules")), nullptr);
    int opened = 0;
    HomePageInputs in = inputs();
    in.openRoutingRules = [&opened] { ++opened; };
    page->setInputs(in);
    auto* button = findKey(page, QStringLiteral("home_manage_routing_rules"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->findChild<QLabel*>()->text(), QStringLiteral("Manage routing rules"));
    tapWidget(button);
    EXPECT_EQ(opened, 1);

    // An Arabic window reads it in Arabic, not in English.
    LocaleController::instance().setLocale(QLocale(QStringLiteral("ar_EG")));
    HomePage* arabic = makePage(in);
    auto* arabicButton = findKey(arabic, QStringLiteral("home_manage_routing_rules"));
    ASSERT_NE(arabicButton, nullptr);
    EXPECT_EQ(arabicButton->findChild<QLabel*>()->text(), QStringLiteral("إدارة قواعد التوجيه"));
    useEnglish();
}

TEST_F(HomePageTest, MetricsFollowTheTrafficTick)
{
    HomePageInputs in = inputs();
    in.connection.connected = true;
    HomePage* page = makePage(in, 700, 720);
    ASSERT_NE(page->metrics(), nullptr);
    EXPECT_EQ(findKey(page, QStringLiteral("home_speed_placeholder")), nullptr);
    page->setTraffic({ 3725, 0.5, 2.04 });
    EXPECT_EQ(text(page, QStringLiteral("home_metric_uptime")), QStringLiteral("01:02:05"));
    EXPECT_EQ(text(page, QStringLiteral("home_metric_upload")), QStringLiteral("512 KB/s"));
    EXPECT_EQ(text(page, QStringLiteral("home_metric_download")), QStringLiteral("2.04 MB/s"));
    // A rebuild keeps the latest sample.
    page->setInputs(in);
    EXPECT_EQ(text(page, QStringLiteral("home_metric_uptime")), QStringLiteral("01:02:05"));

    HomePage* wide = makePage(inputs(), 1200, 720);
    wide->setTraffic({ 10, 1, 1 });
    EXPECT_EQ(text(wide, QStringLiteral("home_metric_uptime")), QStringLiteral("--:--:--"));
    EXPECT_EQ(text(wide, QStringLiteral("home_metric_upload")), QStringLiteral("-- MB/s"));
}

TEST_F(HomePageTest, UsageRowsAppearFromThePlanFigures)
{
    HomePageInputs in = inputs();
    in.subscription.totalTrafficGiB = 100;
    in.subscription.usedTrafficGiB = 96;
    HomePage* page = makePage(in);
    auto* rows = findKey(page, QStringLiteral("home_traffic_usage_rows"));
    ASSERT_NE(rows, nullptr);
    EXPECT_TRUE(rows->isVisible());
    EXPECT_EQ(rows->findChildren<QWidget*>(QStringLiteral("home_usage_row")).size(), 1);
    in.subscription.usedTrafficGiB = 10;
    page->setInputs(in);
    EXPECT_FALSE(findKey(page, QStringLiteral("home_traffic_usage_rows"))->isVisible());
}
