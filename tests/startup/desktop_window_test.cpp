#include "app/log/secure_logger.h"
#include "app/platform/desktop_channels.h"
#include "app/startup/desktop_window.h"
#include "tests/support/fake_window_manager.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

// Stands in for the runner on a private messenger.
class FakeRunner {
public:
    explicit FakeRunner(BinaryMessenger& messenger)
        : channel(kWindowGeometryChannel, messenger)
    {
        channel.setMethodCallHandler(&context, [this](const QString& method, const QVariant& arguments) {
            calls << method;
            if (method == QLatin1String("getPhysicalWindowBounds")) {
                QVariantMap map { { QStringLiteral("x"), window.left }, { QStringLiteral("y"), window.top },
                    { QStringLiteral("width"), window.width() }, { QStringLiteral("height"), window.height() },
                    { QStringLiteral("visible"), visible }, { QStringLiteral("minimized"), minimized } };
                return MethodReply::success(map);
            }
            if (method == QLatin1String("getPhysicalDisplayWorkAreas"))
                return MethodReply::success(QVariantList { QVariantMap { { QStringLiteral("x"), 0.0 }, { QStringLiteral("y"), 0.0 },
                    { QStringLiteral("width"), 1920.0 }, { QStringLiteral("height"), 1040.0 }, { QStringLiteral("primary"), true } } });
            if (method == QLatin1String("setPhysicalWindowBounds")) {
                if (failSet)
                    return MethodReply::error(
                        QStringLiteral("SET_PHYSICAL_BOUNDS_FAILED"), QStringLiteral("The main window bounds could not be applied."));
                placed << arguments.toMap();
                return MethodReply::success(!visible);
            }
            return MethodReply::notImplemented();
        });
    }

    QObject context;
    MethodChannel channel;
    QStringList calls;
    QList<QVariantMap> placed;
    WindowRect window { 10, 10, 1290, 730 };
    bool visible = false, minimized = false, failSet = false;
};

class DesktopWindowTest : public VirtualTimeTest {
protected:
    std::unique_ptr<DesktopWindow> make(std::optional<QString> saved)
    {
        DesktopWindow::Dependencies deps;
        deps.windowManager = &wm;
        deps.readSavedBounds = [saved] { return saved; };
        deps.writeSavedBounds = [this](const QString& text) {
            writes << text;
            return Future<bool>::ready(writeWorks);
        };
        deps.startTrayAndNotifier = [this] { ++trayStarts; };
        deps.trayAvailable = [this] { return trayAvailable; };
        deps.quit = [this] { ++quits; };
        deps.contentShutOff = [this] { return shutOff; };
        deps.registerPowerHandler = [this] { ++powerRegistrations; };
        deps.brandingName = [this] { return branding; };
        return std::make_unique<DesktopWindow>(std::move(deps), WindowGeometryChannel(messenger), clock());
    }

    // Runs the window's start-up with a window manager that becomes ready; whether it ended.
    bool openWhenReady(DesktopWindow& window)
    {
        Future<void> done = window.initDesktopWindow();
        pump();
        wm.becomeReady();
        pump();
        return done.isReady();
    }

    // Lets the channel's queued messages and replies through, under virtual time.
    void pump()
    {
        for (int i = 0; i < 8; ++i)
            clock().runDue();
    }

    BinaryMessenger messenger;
    FakeRunner runner { messenger };
    FakeWindowManager wm;
    QStringList writes;
    QString branding;
    bool writeWorks = true, trayAvailable = true, shutOff = false;
    int trayStarts = 0, quits = 0, powerRegistrations = 0;
};

const QString kSaved = QStringLiteral(R"({"version":1,"x":200.0,"y":150.0,"w":1100.0,"h":760.0})");

TEST_F(DesktopWindowTest, NoSavedBoundsOpensCentredWithoutPlacing)
{
    auto window = make(std::nullopt);
    ASSERT_TRUE(openWhenReady(*window));
    EXPECT_TRUE(runner.placed.isEmpty());
    EXPECT_TRUE(wm.calls.contains(QStringLiteral("center")));
    EXPECT_TRUE(wm.calls.contains(QStringLiteral("setSize:1000x720")));
    EXPECT_TRUE(wm.calls.contains(QStringLiteral("setMinimumSize:800x600")));
    EXPECT_TRUE(wm.calls.contains(QStringLiteral("setTitle:velmora")));
    EXPECT_TRUE(wm.calls.contains(QStringLiteral("setTitleBarHidden:1")));
    EXPECT_TRUE(wm.visible);
    EXPECT_EQ(trayStarts, 1);
    EXPECT_EQ(powerRegistrations, 1);
}

TEST_F(DesktopWindowTest, TheTitleIsTheTenantsBrandingNameOnceTheConfigurationHasOne)
{
    branding = QStringLiteral("Tarnwell Cloud");
    auto window = make(std::nullopt);
    ASSERT_TRUE(openWhenReady(*window));
    EXPECT_TRUE(wm.calls.contains(QStringLiteral("setTitle:Tarnwell Cloud")));
}

TEST_F(DesktopWindowTest, AFailedForcedShowIsAConsoleLineAndTheWindowTaskEnds)
{
    QStringList printed;
    const auto previous = SecureLogger::setConsolePrintHook([&printed](const QString& line) { printed << line; });
    wm.failShow = true;
    auto window = make(std::nullopt);
    Future<void> done = window->initDesktopWindow();
    pump();
    advance(std::chrono::seconds(5));
    pump();
    SecureLogger::setConsolePrintHook(previous);
    ASSERT_TRUE(done.isReady());
    EXPECT_FALSE(done.hasError());
    EXPECT_TRUE(printed.contains(QStringLiteral("[Main] Fallback show() error: window: cannot be shown")))
        << printed.join(u'\n').toStdString();
}

TEST_F(DesktopWindowTest, WindowIconIsThePngOfTheAssetsFolder)
{
    QTemporaryDir workDir;
    ASSERT_TRUE(QDir(workDir.path()).mkpath(QStringLiteral("assets/icons")));
    for (const char* name : { "assets/icons/app_icon.ico", "assets/icons/app_icon.png" }) {
        QFile file(QDir(workDir.path()).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(workDir.path()));
    auto window = make(std::nullopt);
    openWhenReady(*window);
    QDir::setCurrent(previous);
    EXPECT_TRUE(wm.calls.contains(QStringLiteral("setIcon:assets/icons/app_icon.png"))) << wm.calls.join(u' ').toStdString();
}

TEST_F(DesktopWindowTest, SavedBoundsArePlacedOnceEvenWhenReadinessComesAfterTheFallback)
{
    auto window = make(kSaved);
    window->initDesktopWindow();
    pump();
    advance(5s); // the window manager is late: the fallback restores and shows
    pump();
    ASSERT_EQ(runner.placed.size(), 1);
    EXPECT_EQ(runner.placed[0].value(QStringLiteral("x")), QVariant(200.0));
    EXPECT_EQ(runner.placed[0].value(QStringLiteral("width")), QVariant(1100.0));
    EXPECT_TRUE(wm.visible);
    wm.becomeReady();
    pump();
    EXPECT_EQ(runner.placed.size(), 1);
    EXPECT_EQ(trayStarts, 1);
    EXPECT_EQ(wm.count(QStringLiteral("show")), 2); // show may be asked twice
}

TEST_F(DesktopWindowTest, WindowAlreadyShownByTheRunnerIsLeftWhereItIs)
{
    runner.visible = true;
    auto window = make(kSaved);
    openWhenReady(*window);
    EXPECT_TRUE(runner.placed.isEmpty());
    EXPECT_TRUE(window->restoreDone());
}

TEST_F(DesktopWindowTest, FailedPlacementCentresAHiddenWindow)
{
    runner.failSet = true;
    auto window = make(kSaved);
    openWhenReady(*window);
    EXPECT_TRUE(window->restoreDone());
    EXPECT_TRUE(wm.calls.contains(QStringLiteral("center")));
    EXPECT_TRUE(wm.visible);
}

TEST_F(DesktopWindowTest, MoveThenResizeWithin300msWritesOnceWithTheLastBounds)
{
    auto window = make(std::nullopt);
    runner.visible = true;
    window->scheduleWindowBoundsSave();
    advance(200ms);
    pump();
    runner.window = WindowRect { 50, 60, 1250, 860 };
    window->scheduleWindowBoundsSave();
    advance(299ms);
    pump();
    EXPECT_TRUE(writes.isEmpty());
    advance(1ms);
    pump();
    ASSERT_EQ(writes.size(), 1);
    EXPECT_EQ(parseSavedWindowBounds(writes[0]), (WindowRect { 50, 60, 1250, 860 }));
}

TEST_F(DesktopWindowTest, HiddenOrMinimizedBoundsAreNeverSaved)
{
    auto window = make(std::nullopt);
    runner.visible = false;
    window->scheduleWindowBoundsSave();
    advance(300ms);
    pump();
    runner.visible = true;
    runner.minimized = true;
    window->scheduleWindowBoundsSave();
    advance(300ms);
    pump();
    EXPECT_TRUE(writes.isEmpty());
}

TEST_F(DesktopWindowTest, SaveRefusesUnusableBoundsAndReportsAFailedWrite)
{
    auto window = make(std::nullopt);
    EXPECT_THROW(window->saveWindowBounds(0, 0, 99, 700), ArgumentError);
    EXPECT_THROW(window->saveWindowBounds(std::nan(""), 0, 900, 700), ArgumentError);
    EXPECT_TRUE(window->saveWindowBounds(0, 0, 900, 700).result());
    writeWorks = false;
    EXPECT_FALSE(window->saveWindowBounds(0, 0, 900, 700).result());
}

TEST_F(DesktopWindowTest, CloseHidesToTheTrayOrQuitsWithTheTeardown)
{
    auto window = make(std::nullopt);
    window->listenToWindow();
    wm.visible = true;
    wm.preventClose = true;
    Q_EMIT wm.windowEvent(WindowManager::Event::Close);
    EXPECT_FALSE(wm.visible);
    EXPECT_EQ(quits, 0);

    trayAvailable = false; // nowhere to come back from: minimize instead of hiding
    wm.visible = true;
    Q_EMIT wm.windowEvent(WindowManager::Event::Close);
    EXPECT_TRUE(wm.minimized);

    wm.preventClose = false;
    Q_EMIT wm.windowEvent(WindowManager::Event::Close);
    EXPECT_EQ(quits, 1);
}

TEST_F(DesktopWindowTest, CloseQuitsWhileTheNoticeShutsTheWindowOffAndNoTrayCanQuit)
{
    auto window = make(std::nullopt);
    window->listenToWindow();
    wm.preventClose = true;
    shutOff = true;

    // The tray still offers its quit: the window goes to the tray as always.
    wm.visible = true;
    Q_EMIT wm.windowEvent(WindowManager::Event::Close);
    EXPECT_FALSE(wm.visible);
    EXPECT_EQ(quits, 0);

    // No tray, and the notice leaves nothing in the window to quit with: the close quits.
    trayAvailable = false;
    wm.visible = true;
    Q_EMIT wm.windowEvent(WindowManager::Event::Close);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(wm.minimized);
    EXPECT_TRUE(wm.visible);
}

} // namespace
