#include "app/shell/kit/hover_icon_button.h"
#include "app/shell/kit/ui_visibility_source.h"
#include "app/shell/kit/visibility_aware_spinner.h"
#include "app/shell/theme/theme_builder.h"
#include "app/shell/theme/theme_scope.h"
#include "app/startup/ui_visibility_tracker.h"
#include "app/startup/widgets/application_view.h"
#include "app/startup/widgets/desktop_title_bar.h"
#include "app/startup/widgets/tracker_visibility_source.h"
#include "tests/support/fake_window_manager.h"
#include "tests/support/fixtures.h"

#include <QEnterEvent>
#include <QMouseEvent>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

void useLightTheme()
{
    ThemeScope::instance().setTheme(buildAppTheme(ColorScheme::defaultLight(), AppThemeTokens::defaultLight(), true, 0xFFFFFFFF), false);
}

QRgb pixelOf(QWidget& widget, QPoint at)
{
    return widget.grab().toImage().pixel(at);
}

class TitleBarTest : public VirtualTimeTest {
protected:
    TitleBarTest() { useLightTheme(); }
    HoverIconButton* button(const char* key) { return bar.findChild<HoverIconButton*>(QString::fromLatin1(key)); }

    FakeWindowManager wm;
    DesktopTitleBar bar { &wm };
};

TEST_F(TitleBarTest, CaptionButtonsAreTheKitsHoverButtonsInTheTextColourAtSeventyPercent)
{
    bar.setOverSplash(false);
    bar.resize(400, 38);
    bar.show();
    for (const char* key : { "caption_minimize", "caption_maximize", "caption_close" }) {
        HoverIconButton* b = button(key);
        ASSERT_NE(b, nullptr) << key;
        EXPECT_EQ(b->size(), QSize(46, 32)) << key;
        EXPECT_EQ(b->currentIconColor(), qRgba(0x11, 0x18, 0x27, 179)) << key << ": light onSurface 0xFF111827 at 70 %";
    }
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(button("caption_close"), &enter);
    advance(120ms);
    EXPECT_EQ(button("caption_close")->currentBackground(), 0xFFE81123u);
    EXPECT_EQ(button("caption_close")->currentIconColor(), 0xFFFFFFFFu);
    QCoreApplication::sendEvent(button("caption_minimize"), &enter);
    advance(120ms);
    EXPECT_EQ(button("caption_minimize")->currentBackground(), qRgba(0x11, 0x18, 0x27, 26)) << "onSurface at 10 %";

    for (const char* key : { "caption_minimize", "caption_maximize", "caption_maximize", "caption_close" }) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(button(key), &press);
        QCoreApplication::sendEvent(button(key), &release);
    }
    EXPECT_EQ(wm.calls,
        (QStringList {
            QStringLiteral("minimize"), QStringLiteral("maximize"), QStringLiteral("unmaximize"), QStringLiteral("requestClose") }));
}

TEST_F(TitleBarTest, OverTheBootSplashTheBarIsDarkInTheLightTheme)
{
    bar.resize(400, 38);
    bar.setOverSplash(true);
    EXPECT_EQ(pixelOf(bar, { 5, 5 }), 0xFF0B0D11u);
    EXPECT_EQ(button("caption_close")->currentIconColor(), qRgba(0xF4, 0xF6, 0xF8, 179));
    bar.setOverSplash(false);
    EXPECT_EQ(pixelOf(bar, { 5, 5 }), 0xFFF2F7FBu) << "the light theme's background once the splash is gone";
}

TEST(TrackerVisibilitySourceTest, TheSpinnerFollowsTheTracker)
{
    UiVisibilityTracker tracker;
    tracker.setHidden(UiHiddenSource::windowHidden, true);
    TrackerVisibilitySource source(tracker);
    VisibilityAwareSpinner spinner(&source);
    EXPECT_EQ(spinner.value(), std::optional<double>(0.5)) << "starts from the tracker's state";
    tracker.setHidden(UiHiddenSource::windowHidden, false);
    EXPECT_FALSE(source.isHidden());
    EXPECT_EQ(spinner.value(), std::nullopt);
}

class ApplicationViewTest : public TempAppDataTest {
protected:
    ScopedVirtualClock time;
};

TEST_F(ApplicationViewTest, InstallsTheVisibilitySourceAndDarkensTheBarOverTheSplash)
{
    useLightTheme();
    UiVisibilitySource::setInstance(nullptr);
    QWidget host;
    host.resize(1000, 720);
    QWidget* view = createApplicationView(&host, {});
    ASSERT_NE(view, nullptr);
    auto* bar = view->findChild<DesktopTitleBar*>(QStringLiteral("desktop_title_bar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isOverSplash());
    EXPECT_EQ(bar->colors().background, 0xFF0B0D11u);

    UiVisibilitySource* installed = UiVisibilitySource::instance();
    ASSERT_NE(installed, nullptr);
    UiVisibilityTracker::instance().setHidden(UiHiddenSource::minimized, true);
    EXPECT_TRUE(installed->isHidden());
    VisibilityAwareSpinner spinner;
    EXPECT_EQ(spinner.value(), std::optional<double>(0.5));
    UiVisibilityTracker::instance().setHidden(UiHiddenSource::minimized, false);
    EXPECT_EQ(spinner.value(), std::nullopt);
}

} // namespace
