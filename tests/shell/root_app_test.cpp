#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/shell/app_overlay.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/layers/connection_lost_banner_host.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/shell/root/root_app.h"
#include "app/shell/theme/app_theme_controller.h"
#include "app/shell/theme/platform_brightness.h"
#include "app/shell/theme/settings_scope.h"
#include "app/shell/theme/theme_scope.h"

#include "tests/support/fake_airport_service.h"
#include "tests/support/fake_bundle_runtime.h"
#include "tests/support/fake_core_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/fixtures.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStyle>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
class SamplePage : public QWidget {
public:
    explicit SamplePage(QWidget* parent)
        : QWidget(parent)
    {
        card = new RoundedBox(this);
        card->setFill(role::of(&AppColors::surface));
        card->setGeometry(10, 10, 100, 60);
    }
    RoundedBox* card;
};

class RootAppTest : public VirtualTimeTest {
protected:
    std::unique_ptr<RootApp> makeRoot(Future<void> prerequisites = Future<void>::ready())
    {
        RootApp::Neighbours n;
        n.settings = &settings;
        n.branding = &airport;
        n.themeController = &controller;
        n.core = &core;
        n.killSwitch = &bundles;
        auto root = std::make_unique<RootApp>(
            prerequisites,
            [this](Future<void>, QWidget* parent) {
                page = new SamplePage(parent);
                return page.data();
            },
            n);
        root->resize(1000, 700);
        return root;
    }

    FakeSettingsService settings;
    FakeAirportService airport;
    AppThemeController controller;
    FakeCoreService core;
    FakeBundleRuntime bundles;
    QPointer<SamplePage> page;
};

bool isInside(const QWidget* widget, const QWidget* ancestor)
{
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (w == ancestor)
            return true;
    return false;
}
} // namespace

TEST_F(RootAppTest, BannerLiesAboveAnOpenDialog)
{
    auto root = makeRoot();
    root->show();
    advance(0ms); // the layers start after the first frame
    auto* dialog = new QLabel(QStringLiteral("dialog"));
    dialog->setMinimumSize(950, 690);
    root->navigator()->pushModal(new ModalRoute(dialog));

    core.setRecoveryReconnecting(true);
    OverlayEntry* entry = root->connectionLostBannerHost()->entry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->parentWidget(), root.get());
    EXPECT_TRUE(entry->isVisible());
    // What a tap at the banner hits is the banner, not the dialog under it.
    const QPoint inBanner = entry->geometry().center();
    EXPECT_TRUE(dialog->geometry().translated(dialog->parentWidget()->mapTo(root.get(), QPoint())).contains(inBanner));
    EXPECT_TRUE(isInside(root->childAt(inBanner), entry));

    // A dialog opened after the banner still lies below it.
    auto* second = new QLabel(QStringLiteral("second"));
    second->setMinimumSize(700, 600);
    root->navigator()->pushModal(new ModalRoute(second));
    EXPECT_TRUE(isInside(root->childAt(inBanner), entry));
}

TEST_F(RootAppTest, ModalBarrierDismissesOnTapOutside)
{
    auto root = makeRoot();
    root->show();
    auto* panel = new QLabel(QStringLiteral("panel"));
    panel->setFixedSize(200, 100);
    Future<QVariant> result = root->navigator()->pushModal(new ModalRoute(panel));
    QTest::mouseClick(root->navigator()->topModal(), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(result.isReady());
    EXPECT_FALSE(result.result().isValid());
    EXPECT_EQ(root->navigator()->topModal(), nullptr);

    auto* fixed = new QLabel(QStringLiteral("busy"));
    fixed->setFixedSize(200, 100);
    Future<QVariant> busy = root->navigator()->pushModal(new ModalRoute(fixed, ModalRoute::kDialogBarrier, false));
    QTest::mouseClick(root->navigator()->topModal(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(busy.isReady());
}

TEST_F(RootAppTest, ARouteDeletedWhileItsFieldHasTheFocusGoesQuietly)
{
    auto root = makeRoot();
    root->show();
    QApplication::setActiveWindow(root.get());
    auto* field = new QLineEdit;
    QPointer<ModalRoute> route = new ModalRoute(field);
    root->navigator()->pushModal(route);
    field->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), field);
    // Deleting the field moves the focus while the route is half destroyed; the route must no
    // longer be asked to keep it.
    delete route.data();
    EXPECT_TRUE(route.isNull());
    EXPECT_NE(QApplication::focusWidget(), field);
    advance(0ms);
}

TEST_F(RootAppTest, FollowsLanguageAndThemeSettings)
{
    auto root = makeRoot();
    const int builds = root->buildCount();
    settings.notifyUnrelatedChange();
    EXPECT_EQ(root->buildCount(), builds);

    settings.setLanguage(QStringLiteral("zh"));
    EXPECT_TRUE(root->isChinese());
    EXPECT_EQ(LocaleController::instance().locale().language(), QLocale::Chinese);
    settings.setLanguage(QStringLiteral("ar"));
    EXPECT_EQ(root->layoutDirection(), Qt::RightToLeft);
    EXPECT_FALSE(root->isChinese());
    settings.setLanguage(QStringLiteral("ja"));
    EXPECT_EQ(root->locale().language(), QLocale::English);
    EXPECT_EQ(root->layoutDirection(), Qt::LeftToRight);

    settings.setThemeMode(AppThemeMode::light);
    EXPECT_TRUE(root->isLight());
    EXPECT_TRUE(isLightTheme(page));
    PlatformBrightness::instance().set(false);
    settings.setThemeMode(AppThemeMode::system);
    EXPECT_FALSE(root->isLight());
    PlatformBrightness::instance().set(true);
    EXPECT_TRUE(root->isLight());
    PlatformBrightness::instance().set(false);

    // The desktop switching its palette is seen without any settings change.
    const QPalette original = QGuiApplication::palette();
    QPalette light = original;
    light.setColor(QPalette::Window, Qt::white);
    QGuiApplication::setPalette(light);
    EXPECT_TRUE(root->isLight());
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    QGuiApplication::setPalette(dark);
    EXPECT_FALSE(root->isLight());
    QGuiApplication::setPalette(original);
    PlatformBrightness::instance().set(false);
}

TEST_F(RootAppTest, ResolvesLocalesAgainstTheSupportedList)
{
    struct Case {
        std::optional<QString> setting;
        QLocale system;
        QLocale expected;
    };
    const QLocale en(QLocale::English), zh(QLocale::Chinese), tw(QLocale::Chinese, QLocale::Taiwan), ar(QLocale::Arabic);
    const Case cases[] = {
        { std::nullopt, QLocale(QLocale::Japanese), en },
        { QStringLiteral("auto"), QLocale(QLocale::Chinese, QLocale::Taiwan), tw },
        { QStringLiteral("zh_TW"), en, tw },
        { QStringLiteral("zh"), en, zh },
        { QStringLiteral("ja"), zh, en },
        { QStringLiteral("ar"), en, ar },
        { QStringLiteral("klingon"), QLocale(QLocale::Arabic, QLocale::Egypt), ar },
    };
    for (const auto& c : cases) {
        const QLocale got = RootApp::resolveLocale(RootApp::localeFromSetting(c.setting), { c.system });
        EXPECT_EQ(got.language(), c.expected.language()) << c.setting.value_or(QStringLiteral("none")).toStdString();
        EXPECT_EQ(got.territory() == QLocale::Taiwan, c.expected.territory() == QLocale::Taiwan)
            << c.setting.value_or(QStringLiteral("none")).toStdString();
    }
    // The system's preferred locales are tried in order: the first one supported wins.
    EXPECT_EQ(RootApp::resolveLocale(std::nullopt, { QLocale(QLocale::English, QLocale::UnitedStates), tw }).language(), QLocale::English);
    EXPECT_EQ(RootApp::resolveLocale(std::nullopt, { QLocale(QLocale::Japanese), tw }).territory(), QLocale::Taiwan);
}

TEST_F(RootAppTest, TitleAndThemeFollowTheBranding)
{
    auto root = makeRoot();
    EXPECT_EQ(root->windowTitle(), QStringLiteral("velmora"));
    airport.applyConfig(
        FakeAirportService::branding(QStringLiteral("Skyline"), { { QStringLiteral("primary_color"), QStringLiteral("#EF4444") } }));
    EXPECT_EQ(controller.branding(), airport.loadedBranding());
    EXPECT_EQ(root->windowTitle(), QStringLiteral("Skyline"));
    EXPECT_EQ(root->theme()->colors.accent, 0xFFEF4444u);

    // A personal colour change reaches the controller, which notifies once.
    const int revision = root->themeRevision();
    PersonalThemeColors personal;
    personal.primaryColor = QStringLiteral("not a colour");
    settings.setPersonalThemeColors(personal);
    EXPECT_EQ(root->themeRevision(), revision + 1);
    EXPECT_EQ(controller.personal(), personal);
}

TEST_F(RootAppTest, FailedPrerequisitesStillFollowTheSettings)
{
    QStringList console;
    SecureLogger::setConsolePrintHook([&console](const QString& line) { console << line; });
    Completer<void> prerequisites;
    auto root = makeRoot(prerequisites.future());
    settings.setLanguage(QStringLiteral("zh"));
    prerequisites.failWith(AppError(QStringLiteral("x"), QStringLiteral("stage escaped")));
    SecureLogger::setConsolePrintHook({});
    // Only on the debug console, which start-up silences.
    ASSERT_EQ(console.size(), 1);
    EXPECT_TRUE(console[0].startsWith(QStringLiteral("[Main] Startup prerequisites failed: ")));
    EXPECT_TRUE(console[0].contains(QStringLiteral("stage escaped")));
    EXPECT_TRUE(root->isChinese());
    settings.setLanguage(QStringLiteral("en"));
    EXPECT_FALSE(root->isChinese());
}

TEST_F(RootAppTest, ThemeChangeRepaintsWithoutRebuildingPages)
{
    auto root = makeRoot();
    root->show();
    ASSERT_TRUE(page);
    QPointer<RoundedBox> card = page->card;
    const QRgb darkSurface = card->fillColor();
    const QRgb darkPixel = card->grab().toImage().pixel(50, 30);

    settings.setThemeMode(AppThemeMode::light);
    advance(100ms);
    const QRgb midway = card->fillColor();
    EXPECT_NE(midway, darkSurface);
    advance(150ms);
    ASSERT_TRUE(page);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->fillColor(), 0xFFFFFFFFu);
    EXPECT_NE(midway, card->fillColor());
    EXPECT_NE(card->grab().toImage().pixel(50, 30), darkPixel);
    EXPECT_EQ(root->palette().color(QPalette::Window).rgba(), ThemeScope::instance().colors().background);
}

TEST_F(RootAppTest, ThemeScopeOutlivesTheSettingsOfAnEarlierRoot)
{
    {
        auto earlier = std::make_unique<FakeSettingsService>();
        RootApp::Neighbours n;
        n.settings = earlier.get();
        n.branding = &airport;
        n.themeController = &controller;
        RootApp first(Future<void>::ready(), {}, n);
    }
    settings.setThemeMode(AppThemeMode::light);
    auto root = makeRoot();
    SettingsScope* scope = SettingsScope::lookup(page);
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->notifier()->settings(), &settings);
    EXPECT_TRUE(isLightTheme(page));
    settings.setThemeMode(AppThemeMode::dark);
    EXPECT_FALSE(isLightTheme(page));
    EXPECT_EQ(scope->notifier()->themeMode(), AppThemeMode::dark);
}

TEST_F(RootAppTest, TooltipsWakeAfter450msAndStayThreeSeconds)
{
    auto root = makeRoot();
    root->show();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, page), 450);
    EXPECT_EQ(page->style()->pixelMetric(QStyle::PM_TextCursorWidth, nullptr, page), 2);
    page->card->setToolTip(QStringLiteral("Copy trace ID"));
    const QPoint at = page->card->rect().center();
    QHelpEvent help(QEvent::ToolTip, at, page->card->mapToGlobal(at));
    QCoreApplication::sendEvent(page->card, &help);
    ASSERT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Copy trace ID"));
    EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipBase).rgba(), root->theme()->scheme.inverseSurface);
    // Inset 10 × 7 and rounded corners.
    QLabel* tip = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible())
            tip = qobject_cast<QLabel*>(w);
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->margin(), 7);
    EXPECT_EQ(tip->contentsMargins().left() + tip->margin(), 10);
    EXPECT_FALSE(tip->mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(tip->mask().contains(tip->rect().center()));
    advance(2999ms);
    EXPECT_TRUE(QToolTip::isVisible());
    advance(1ms);
    EXPECT_FALSE(QToolTip::isVisible());
}
