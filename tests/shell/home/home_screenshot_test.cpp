// Guards the look of the home page, connected and disconnected, in both themes, in a
// left-to-right and a right-to-left language, at the narrow, compact and two-column widths.
// The reference images were checked by eye; a run with VELMORA_UPDATE_SCREENSHOTS=1 writes
// new ones.

#include "app/core/cored_traffic_rate.h"
#include "app/shell/home/home_page.h"
#include "app/shell/root_app.h"
#include "app/shell/theme/app_theme_controller.h"

#include "tests/shell/home/home_test_support.h"
#include "tests/support/fake_airport_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/screenshot_compare.h"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
struct Shot {
    const char* mode;
    const char* language;
    bool connected;
    const char* width;
};

int widthOf(const char* name)
{
    if (std::string(name) == "narrow")
        return 480;
    if (std::string(name) == "compact")
        return 800;
    return 1200;
}

HomePageInputs sampleInputs(bool connected)
{
    HomePageInputs in;
    in.connection.connected = connected;
    ServerNode node = nodeWith(QStringLiteral("Tokyo 01"), QStringLiteral("vless"));
    node.probe().latencyMs = 87;
    in.nodes.nodes = QList<ServerNode> { node };
    in.nodes.selectedNode = node;
    in.nodes.routeMode = RouteMode::rule;
    in.subscription.totalTrafficGiB = 100;
    in.subscription.usedTrafficGiB = 86;
    in.subscription.planId = 3;
    in.subscription.planActive = true;
    in.openRoutingRules = [] {};
    return in;
}

class HomeScreenshotTest : public VirtualTimeTest, public ::testing::WithParamInterface<Shot> { };
} // namespace

TEST_P(HomeScreenshotTest, HomePageMatchesItsReference)
{
    const Shot shot = GetParam();
    FakeSettingsService settings;
    FakeAirportService airport;
    AppThemeController controller;
    CoredTrafficRate rates({});
    settings.setThemeMode(QLatin1String(shot.mode) == QLatin1String("light") ? AppThemeMode::light : AppThemeMode::dark);
    settings.setLanguage(QString::fromLatin1(shot.language));
    RootApp::Neighbours n;
    n.settings = &settings;
    n.branding = &airport;
    n.themeController = &controller;
    HomePage* page = nullptr;
    RootApp root(
        Future<void>::ready(),
        [&](Future<void>, QWidget* parent) {
            HomePage::Neighbours hn;
            hn.branding = &airport;
            hn.trafficRate = &rates;
            hn.latencyFactor = [] { return 1.0; };
            page = new HomePage(sampleInputs(shot.connected), hn, parent);
            return page;
        },
        n);
    root.resize(widthOf(shot.width), 720);
    root.show();
    advance(400ms); // past the theme transition
    ASSERT_NE(page, nullptr);
    page->setTraffic({ 3725, 0.5, 2.04 });
    advance(400ms);
    const QImage image = root.grab().toImage().convertToFormat(QImage::Format_RGB32);

    const QString name = QStringLiteral("home_%1_%2_%3_%4.png")
                             .arg(QLatin1String(shot.connected ? "connected" : "disconnected"), QLatin1String(shot.width),
                                 QLatin1String(shot.mode), QLatin1String(shot.language));
    expectMatchesReference(image, QStringLiteral(VELMORA_SCREENSHOT_DIR), name);
}

namespace {
std::vector<Shot> allShots()
{
    std::vector<Shot> shots;
    for (const char* width : { "narrow", "compact", "twocolumn" })
        for (bool connected : { false, true })
            for (const char* mode : { "light", "dark" })
                for (const char* language : { "en", "ar" })
                    shots.push_back({ mode, language, connected, width });
    return shots;
}
} // namespace

INSTANTIATE_TEST_SUITE_P(StatesThemesLanguagesWidths, HomeScreenshotTest, ::testing::ValuesIn(allShots()), [](const auto& info) {
    const Shot& s = info.param;
    return std::string(s.connected ? "connected" : "disconnected") + "_" + s.width + "_" + s.mode + "_" + s.language;
});
