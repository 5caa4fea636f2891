/*
 * Drives a HostWindow on the fixture's clock, with a plain label, or no view at all, in place of
 * the real view. The tests build it through makeWindow, which leaves the result of create in a
 * shared flag, then move time or call the window and check what it shows. The channel tests also
 * talk to it by channel name, as the application would, and send posted events by hand because no
 * event loop runs here.
 */
#include "app/platform/desktop_channels.h"
#include "runner/host_window.h"
#include "runner/power_events.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

using namespace std::chrono_literals;

namespace {

QWidget* simpleView(QWidget* host, const QStringList&)
{
    return new QLabel(QStringLiteral("view"), host);
}

class HostWindowTest : public VirtualTimeTest {
protected:
    // The window gets the fixture's clock, so advance() decides when its timers fire. Each call
    // overwrites created.
    std::unique_ptr<HostWindow> makeWindow(HostWindow::ViewFactory factory = simpleView)
    {
        auto window = std::make_unique<HostWindow>(std::move(factory), QStringList {}, clock());
        created = window->create(QStringLiteral("velmora"), QPoint(10, 10), QSize(1280, 720));
        return window;
    }
    bool created = false;
};

TEST_F(HostWindowTest, CreatedHiddenAndShownByItselfAfterEightSeconds)
{
    auto window = makeWindow();
    ASSERT_TRUE(created);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(1280, 720));
    // One millisecond short of eight seconds, then the last one: together they pin the limit at
    // exactly 8000 ms.
    advance(7999ms);
    EXPECT_FALSE(window->isVisible());
    advance(1ms);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(HostWindowTest, ShownByTheApplicationDisarmsTheFallbackForGood)
{
    auto window = makeWindow();
    advance(2s);
    window->show(); // the application shows it
    EXPECT_FALSE(window->showFallbackArmed());
    window->hide(); // and hides it to the tray
    // This ends at 12 s, well past the 8 s mark, so a fallback that was still armed would show the
    // hidden window again.
    advance(10s);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(HostWindowTest, NoViewMeansNoWindow)
{
    auto window = makeWindow([](QWidget*, const QStringList&) -> QWidget* { return nullptr; });
    EXPECT_FALSE(created);
}

TEST_F(HostWindowTest, PowerEventsReachTheApplicationOneWay)
{
    auto window = makeWindow();
    QStringList received;
    QObject context;
    MethodChannel(kDesktopPowerChannel).setMethodCallHandler(&context, [&](const QString& method, const QVariant& arguments) {
        received << method;
        EXPECT_FALSE(arguments.isValid());
        return MethodReply::success();
    });
    PowerEvents power([&](const QString& method) { window->notifyPower(method); });
    power.handlePrepareForSleep(true);
    power.handlePrepareForSleep(false);
    // A second wake in a row is passed on as well: nothing folds repeats together, hence three
    // entries in the expected list.
    power.handlePrepareForSleep(false);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(
        received, (QStringList { QStringLiteral("systemWillSleep"), QStringLiteral("systemDidWake"), QStringLiteral("systemDidWake") }));
}

TEST_F(HostWindowTest, GeometryChannelIsServedWhileTheWindowLives)
{
    // Declared outside the block so that it outlives the window. The block's end destroys the
    // window, and the same call afterwards still completes, but its future holds
    // MissingPluginError, which result() throws.
    Future<QVariant> reply;
    {
        auto window = makeWindow();
        reply = MethodChannel(kWindowGeometryChannel).invokeMethod(QStringLiteral("getPhysicalWindowBounds"));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
        ASSERT_TRUE(reply.isReady());
        EXPECT_EQ(reply.result().toMap().value(QStringLiteral("visible")), QVariant(false));
    }
    reply = MethodChannel(kWindowGeometryChannel).invokeMethod(QStringLiteral("getPhysicalWindowBounds"));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(reply.isReady());
    EXPECT_THROW(reply.result(), MissingPluginError);
}

TEST_F(HostWindowTest, ALaterStartRestoresTheWindowToTheStateItWasMinimizedFrom)
{
    struct Case {
        const char* name;
        std::function<void(HostWindow&)> before;
        // The state expected after activation, not the one set up before it.
        bool maximized;
    };
    const std::vector<Case> cases {
        { "hidden_in_the_tray", [](HostWindow& w) { w.hide(); }, false },
        { "minimized",
            [](HostWindow& w) {
                w.showNormal();
                w.showMinimized();
            },
            false },
        { "minimized_while_maximized",
            [](HostWindow& w) {
                // Maximized first, so the minimized window has an earlier state to return to; a
                // plain restore to normal size would fail this case.
                w.showMaximized();
                w.showMinimized();
            },
            true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = makeWindow();
        c.before(*window);
        EXPECT_TRUE(window->activateFromSecondInstance());
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->isMinimized());
        EXPECT_EQ(window->isMaximized(), c.maximized);
    }
}

TEST_F(HostWindowTest, ALaterStartBringsAWindowOnNoScreenIntoThePrimaryWorkArea)
{
    auto window = makeWindow();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // With a work area of 800 x 800 at the origin and no frame, the window is 400 x 1600 and must
    // come back as 400 x 800 at (200, 0): centred across, cut in height only.
    window->resize(area.width() / 2, area.height() * 2); // narrower and taller than the area
    window->move(area.right() + 5000, area.bottom() + 5000);
    window->show(); // on a screen that has since gone away
    // Measured with the frame, after showing, because the final check is on the frame's size too.
    const int width = window->frameGeometry().width();
    ASSERT_LT(width, area.width());
    EXPECT_TRUE(window->activateFromSecondInstance());
    const QRect frame = window->frameGeometry();
    EXPECT_EQ(frame.size(), QSize(width, area.height())); // shrunk only where larger
    EXPECT_EQ(frame.topLeft(), QPoint(area.x() + (area.width() - width) / 2, area.y()));
}

} // namespace
