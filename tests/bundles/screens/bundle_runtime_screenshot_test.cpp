// Guards the look of the bundle runtime page with its own top bar: the status card with an
// offline banner and the kill-switch strip, and the policy sections with the flow personas
// expanded, in both themes, in a left-to-right and a right-to-left language. The reference
// images were checked by eye; a run with VELMORA_UPDATE_SCREENSHOTS=1 writes new ones.

#include "app/bundles/bundle_runtime.h"
#include "app/bundles/screens/bundle_runtime_details_page.h"
#include "app/shell/kit/expandable_status_panel.h"
#include "app/shell/root/root_app.h"
#include "app/shell/theme/app_theme_controller.h"
#include "tests/support/fake_airport_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/screenshot_compare.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

using namespace std::chrono_literals;

namespace {

using Shot = ScreenshotShot;

class BundleRuntimeScreenshotTest : public VirtualTimeTest, public ::testing::WithParamInterface<Shot> { };

Json coreStatus()
{
    return Json { { "running", true }, { "active_bundle_id", "bundle-2026-12-17" }, { "lkg_loaded", true }, { "lkg_age_seconds", 90000 },
        { "kill_switch_engaged", true }, { "last_activation_result", "Ok" },
        { "flow_personas",
            Json::array({ Json { { "persona_id", "fp-chat" }, { "schema_version", 1 }, { "sequence", 14 },
                              { "persona_kind", "interactive_messaging" }, { "active_since_unix", 4102444800 },
                              { "applies_to_outbound_tags", Json::array({ "proxy", "tokyo-1" }) } },
                Json { { "persona_id", "fp-custom" }, { "schema_version", 1 }, { "sequence", 15 }, { "persona_kind", "custom_kind" } } }) },
        { "scenario_policies", Json::array() } };
}

TEST_P(BundleRuntimeScreenshotTest, PageMatchesItsReference)
{
    const QString mode = QString::fromLatin1(GetParam().mode);
    FakeSettingsService settings;
    settings.setThemeMode(mode == QLatin1String("light") ? AppThemeMode::light : AppThemeMode::dark);
    settings.setLanguage(QString::fromLatin1(GetParam().language));
    FakeAirportService airport;
    AppThemeController controller;
    Json status = coreStatus();
    BundleRuntime::CoreAccess core;
    core.supportsBundleRuntime = [] { return true; };
    core.readStatus = [&status] { return std::optional<Json>(status); };
    BundleRuntime runtime(core);

    RootApp::Neighbours n;
    n.settings = &settings;
    n.branding = &airport;
    n.themeController = &controller;
    BundleRuntimeDetailsPage* page = nullptr;
    RootApp root(
        Future<void>::ready(),
        [&](Future<void>, QWidget* parent) {
            BundleRuntimeDetailsPage::Setup setup;
            setup.runtime = &runtime;
            setup.capability
                = [] { return std::optional<Json>(Json::parse(R"({"payload_kinds": {"flow_persona": {}, "scenario_policy": {}}})")); };
            setup.embedded = false;
            setup.back = [] {};
            page = new BundleRuntimeDetailsPage(std::move(setup), parent);
            return static_cast<QWidget*>(page);
        },
        n);
    root.resize(QSize(900, 760));
    root.show();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    ASSERT_TRUE(page);
    auto* personas = page->findChild<ExpandableStatusPanel*>(QStringLiteral("bundle_status_flow_personas_section"));
    ASSERT_TRUE(personas);
    personas->toggle();
    advance(400ms);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    const QImage image = root.grab().toImage().convertToFormat(QImage::Format_RGB32);
    expectMatchesReference(image, QStringLiteral(VELMORA_SCREENSHOT_DIR),
        QStringLiteral("bundle_runtime_%1_%2.png").arg(mode, QLatin1String(GetParam().language)));
}

INSTANTIATE_TEST_SUITE_P(ThemesLanguages, BundleRuntimeScreenshotTest, themesAndLanguages(), shotName);

} // namespace
