// Guards the look of the home page, connected and disconnected, in both themes, in a
// left-to-right and a right-to-left language, at the narrow, compact and two-column widths,
// and with the entry pool's network hint at the two-column width.
// The reference images were checked by eye; a run with VELMORA_UPDATE_SCREENSHOTS=1 writes
// new ones.

#include "app/core/cored_traffic_rate.h"
#include "app/shell/home/home_page.h"
#include "app/shell/root/root_app.h"
#include "app/shell/theme/app_theme_controller.h"

#include "tests/egress/entry_pool_fixture.h"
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

namespace {
// The home page inside the root shell as the shot asks, grabbed after its transitions.
QImage shoot(const Shot& shot, EntryPool* entryPool, const std::function<void(Duration)>& advance)
{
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
            hn.entryPool = entryPool;
            page = new HomePage(sampleInputs(shot.connected), hn, parent);
            return page;
        },
        n);
    root.resize(widthOf(shot.width), 720);
    root.show();
    advance(400ms); // past the theme transition
    if (!page)
        return QImage();
    page->setTraffic({ 3725, 0.5, 2.04 });
    advance(400ms);
    return root.grab().toImage().convertToFormat(QImage::Format_RGB32);
}
} // namespace

TEST_P(HomeScreenshotTest, HomePageMatchesItsReference)
{
    const Shot shot = GetParam();
    const QImage image = shoot(shot, nullptr, [this](Duration d) { advance(d); });
    ASSERT_FALSE(image.isNull());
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

namespace {
// The entry pool holding a network hint, as after a recheck from outside mainland China.
class HomeHintScreenshotTest : public entry_pool_fixture::EntryPoolTest, public ::testing::WithParamInterface<Shot> {
protected:
    void giveHint()
    {
        selection = Json { { "decision", "use_v3" }, { "authenticated_read_actions", { "entry.pool" } } };
        pool->setTunnelActive(false);
        queries.held.insert(QStringLiteral("entry.pool"));
        pool->networkRecheck(true);
        Json doc { { "version", "v1" },
            { "pools", { { "pool-a", Json::array({ Json { { "addr", "10.0.0.1" }, { "port", 443 }, { "priority", 1 } } }) } } },
            { "hosts", { { "node.example", "pool-a" } } } };
        doc["ext"]["network"] = Json { { "protocol", "entry-network@1" },
            { "request_id", queries.calls.last().params["network_context"]["request_id"] }, { "policy_enabled", true },
            { "source_region", "non_mainland_cn" }, { "observation", "fresh" }, { "hint_key", "outside_cn" } };
        queries.release(doc);
    }
};
} // namespace

TEST_P(HomeHintScreenshotTest, HomePageWithAHintMatchesItsReference)
{
    const Shot shot = GetParam();
    giveHint();
    ASSERT_TRUE(pool->hint());
    const QImage image = shoot(shot, pool.get(), [this](Duration d) { advance(d); });
    ASSERT_FALSE(image.isNull());
    const QString name
        = QStringLiteral("home_hint_%1_%2_%3.png").arg(QLatin1String(shot.width), QLatin1String(shot.mode), QLatin1String(shot.language));
    expectMatchesReference(image, QStringLiteral(VELMORA_SCREENSHOT_DIR), name);
}

namespace {
std::vector<Shot> hintShots()
{
    std::vector<Shot> shots;
    for (const char* mode : { "light", "dark" })
        for (const char* language : { "en", "ar" })
            shots.push_back({ mode, language, false, "twocolumn" });
    return shots;
}
} // namespace

INSTANTIATE_TEST_SUITE_P(WidthsThemesLanguages, HomeHintScreenshotTest, ::testing::ValuesIn(hintShots()), [](const auto& info) {
    const Shot& s = info.param;
    return std::string(s.width) + "_" + s.mode + "_" + s.language;
});
