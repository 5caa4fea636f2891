// Guards the look of a sample page in both themes and in a left-to-right and a
// right-to-left language. The reference images were checked by eye; a run with
// VELMORA_UPDATE_SCREENSHOTS=1 writes new ones.

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/section_card.h"
#include "app/shell/kit/subpage_header.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/themed_text_field.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/root/root_app.h"
#include "app/shell/theme/app_theme_controller.h"

#include "tests/support/fake_airport_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/screenshot_compare.h"

#include <QDir>
#include <QHBoxLayout>
#include <QImage>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;

namespace {

QWidget* samplePage(QWidget* parent)
{
    const AppLocalizations& t = AppLocalizations::of(parent);
    auto* page = new QWidget(parent);
    page->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new SubpageHeader(t.settings(), [] {}));

    auto* body = new QWidget(page);
    auto* inner = new QVBoxLayout(body);
    inner->setContentsMargins(24, 24, 24, 24);
    inner->setSpacing(16);
    auto* section = new QWidget;
    auto* rows = new QVBoxLayout(section);
    rows->addWidget(new ThemedLabel(t.theme(), role::of(&AppColors::textPrimary), 16, 600));
    rows->addWidget(new ThemedLabel(t.lightMode() + QStringLiteral(" · ") + t.darkMode(), role::of(&AppColors::textSecondary), 14));
    inner->addWidget(new SectionCard(section, QMargins(16, 16, 16, 16), QStringLiteral("settings_theme")));
    inner->addWidget(new ThemedTextField(t.language(), AppIcon::info, false, QStringLiteral("sample_field")));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addWidget(new DialogActionButton(
                           t.cancel(), [] {}, false),
        1);
    buttons->addWidget(new DialogActionButton(
                           t.save(), [] {}, true),
        1);
    inner->addLayout(buttons);
    inner->addStretch(1);
    column->addWidget(body, 1);
    return page;
}

class ScreenshotTest : public VirtualTimeTest, public ::testing::WithParamInterface<std::pair<const char*, const char*>> { };

} // namespace

TEST_P(ScreenshotTest, SamplePageMatchesItsReference)
{
    const auto [mode, language] = GetParam();
    FakeSettingsService settings;
    FakeAirportService airport;
    AppThemeController controller;
    settings.setThemeMode(QLatin1String(mode) == QLatin1String("light") ? AppThemeMode::light : AppThemeMode::dark);
    settings.setLanguage(QString::fromLatin1(language));
    RootApp::Neighbours n;
    n.settings = &settings;
    n.branding = &airport;
    n.themeController = &controller;
    RootApp root(
        Future<void>::ready(), [](Future<void>, QWidget* parent) { return samplePage(parent); }, n);
    root.resize(640, 420);
    root.show();
    advance(400ms); // past the theme transition
    const QImage shot = root.grab().toImage().convertToFormat(QImage::Format_RGB32);

    const QString name = QStringLiteral("sample_%1_%2.png").arg(QLatin1String(mode), QLatin1String(language));
    expectMatchesReference(shot, QStringLiteral(VELMORA_SCREENSHOT_DIR), name);
}

INSTANTIATE_TEST_SUITE_P(ThemesAndLanguages, ScreenshotTest,
    ::testing::Values(std::pair { "light", "en" }, std::pair { "dark", "en" }, std::pair { "light", "ar" }, std::pair { "dark", "ar" }),
    [](const auto& info) { return std::string(info.param.first) + "_" + info.param.second; });
