// Guards the look of the tools page (header, the seven cards with their inputs, one card with
// a result and its copy button, one card running) in both themes, in a left-to-right and a
// right-to-left language. The reference images were checked by eye; a run with
// VELMORA_UPDATE_SCREENSHOTS=1 writes new ones.

#include "app/pages/tools/tool_card.h"
#include "app/pages/tools/tools_page.h"
#include "app/shell/root/root_app.h"
#include "app/shell/theme/app_theme_controller.h"
#include "tests/support/fake_airport_service.h"
#include "tests/support/fake_connectivity_source.h"
#include "tests/support/fake_dns_cache_control.h"
#include "tests/support/fake_host_lookup.h"
#include "tests/support/fake_network_interfaces.h"
#include "tests/support/fake_process_launcher.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/screenshot_compare.h"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using Shot = ScreenshotShot;

class ToolsScreenshotTest : public VirtualTimeTest, public ::testing::WithParamInterface<Shot> { };

} // namespace

TEST_P(ToolsScreenshotTest, ToolsPageMatchesItsReference)
{
    const Shot shot = GetParam();
    FakeSettingsService settings;
    FakeAirportService airport;
    AppThemeController controller;
    settings.setThemeMode(QLatin1String(shot.mode) == QLatin1String("light") ? AppThemeMode::light : AppThemeMode::dark);
    settings.setLanguage(QString::fromLatin1(shot.language));
    FakeProcessLauncher launcher;
    launcher.reply(QStringLiteral("ping"), FakeProcessReply::hanging());
    FakeHostLookup lookup;
    FakeNetworkInterfaces interfaces;
    FakeConnectivitySource connectivity;
    FakeDnsCacheControl dnsCache;
    ToolsPage::Dependencies deps;
    deps.log.chineseLocale = [] { return false; };
    deps.crashTriggersAvailable = [] { return false; };
    deps.network = ToolsNeighbours { &launcher, &lookup, &interfaces, &connectivity, &dnsCache, [] { return false; }, [] { return 21081; },
        [] { return ToolsSettings::defaults(); }, &clock() };
    RootApp::Neighbours n;
    n.settings = &settings;
    n.branding = &airport;
    n.themeController = &controller;
    ToolsPage* page = nullptr;
    RootApp root(
        Future<void>::ready(),
        [&](Future<void>, QWidget* parent) {
            page = new ToolsPage(deps, parent);
            return page;
        },
        n);
    root.resize(900, 1700);
    root.show();
    advance(400ms); // past the theme transition
    ASSERT_NE(page, nullptr);
    page->card(ToolsPage::Tool::tcping)
        ->setResult(QStringLiteral("Target: 8.8.8.8:443\nSuccess: 3/3\nMin: 21 ms\nAvg: 22.3 ms\nMax: 24 ms"));
    page->runPing(); // stays running: the ring in place of the button's label
    advance(400ms);
    const QImage image = root.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The hanging ping runs into its time limit while the page exists, so nothing stays waiting.
    EXPECT_TRUE(waitUntilTrue([&] {
        advance(1s);
        return !page->card(ToolsPage::Tool::ping)->isBusy();
    }));

    expectMatchesReference(image, QStringLiteral(VELMORA_SCREENSHOT_DIR),
        QStringLiteral("tools_%1_%2.png").arg(QLatin1String(shot.mode), QLatin1String(shot.language)));
}

INSTANTIATE_TEST_SUITE_P(ThemesAndLanguages, ToolsScreenshotTest, themesAndLanguages(), shotName);
