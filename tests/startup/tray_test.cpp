#include "app/runtime/app_error.h"
#include "app/startup/desktop/tray_quit_coordinator.h"
#include "app/startup/desktop/tray_service.h"
#include "tests/support/fake_desktop_tunnel.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class FakeTrayIcon final : public TrayIcon {
public:
    bool available = true;
    QStringList icons;
    QString tip;
    QList<TrayMenuItem> menu;
    bool isAvailable() const override { return available; }
    bool setIcon(const QString& path) override
    {
        icons << path;
        return true;
    }
    void setToolTip(const QString& text) override { tip = text; }
    void setContextMenu(const QList<TrayMenuItem>& items) override { menu = items; }
    void click(const QString& key)
    {
        for (const auto& item : std::as_const(menu))
            if (item.key == key)
                Q_EMIT menuItemClicked(item.id);
    }
};

QStringList keys(const QList<TrayMenuItem>& menu)
{
    QStringList out;
    for (const auto& item : menu)
        out << (item.separator ? QStringLiteral("-") : item.key);
    return out;
}

using TrayServiceTest = VirtualTimeTest;

TEST_F(TrayServiceTest, StartUpMenuThenTheShellsConnectionItems)
{
    FakeTrayIcon icon;
    TrayService tray(
        &icon, [] { return QString(); }, clock());
    tray.init([] {}, [] {}, false);
    EXPECT_EQ(keys(icon.menu), (QStringList { QStringLiteral("show"), QStringLiteral("-"), QStringLiteral("quit") }));
    EXPECT_EQ(icon.tip, QStringLiteral("velmora - Disconnected"));

    int connects = 0, disconnects = 0;
    tray.init([] {}, [] {}, true, [&] { ++disconnects; }, [&] { ++connects; });
    TrayService::Labels labels;
    labels.show = QStringLiteral("Nimbus");
    tray.setLabels(labels);
    EXPECT_EQ(keys(icon.menu),
        (QStringList {
            QStringLiteral("show"), QStringLiteral("-"), QStringLiteral("connect"), QStringLiteral("-"), QStringLiteral("quit") }));
    EXPECT_EQ(icon.menu[0].label, QStringLiteral("Nimbus"));
    icon.click(QStringLiteral("connect"));
    EXPECT_EQ(connects, 1);

    const QList<TrayMenuItem> stale = icon.menu;
    tray.setConnected(true);
    EXPECT_EQ(icon.menu[2].key, QStringLiteral("disconnect"));
    EXPECT_EQ(icon.tip, QStringLiteral("velmora - Connected"));
    Q_EMIT icon.menuItemClicked(stale[2].id); // the "connect" item of a menu that was rebuilt meanwhile
    EXPECT_EQ(connects, 1);
    icon.click(QStringLiteral("disconnect"));
    EXPECT_EQ(disconnects, 1);
}

TEST_F(TrayServiceTest, NoIconFileUsesTheFirstCandidateAndSearchesAgainLater)
{
    FakeTrayIcon icon;
    TrayService tray(
        &icon, [] { return QStringLiteral("Nimbus"); }, clock());
    tray.init([] {}, [] {});
    ASSERT_FALSE(tray.iconPath().has_value());
    EXPECT_EQ(icon.icons.value(0), QCoreApplication::applicationDirPath() + QStringLiteral("/data/ui_assets/assets/icons/app_icon.ico"));
    advance(1s); // the icon is set once more a second later
    EXPECT_EQ(icon.icons.size(), 2);
    EXPECT_EQ(icon.tip, QStringLiteral("Nimbus - Disconnected"));
}

TEST(TrayIconCandidatesTest, SixPlacesInOrderMadeAbsolute)
{
    EXPECT_EQ(TrayService::iconCandidates(QStringLiteral("/opt/velmora"), QStringLiteral("/home/u/work")),
        (QStringList { QStringLiteral("/opt/velmora/data/ui_assets/assets/icons/app_icon.ico"),
            QStringLiteral("/opt/velmora/data/ui_assets/assets/icons/app_icon.png"),
            QStringLiteral("/home/u/work/assets/icons/app_icon.ico"), QStringLiteral("/home/u/work/assets/icons/app_icon.png"),
            QStringLiteral("/home/u/work/assets/icons/app_icon.ico"), QStringLiteral("/home/u/work/assets/icons/app_icon.png") }));
}

class TrayIconFileTest : public TempAppDataTest { };

TEST_F(TrayIconFileTest, FoundIconIsKeptForTheProcess)
{
    QDir().mkpath(path(QStringLiteral("assets/icons")));
    QFile file(path(QStringLiteral("assets/icons/app_icon.png")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("png");
    file.close();
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dataDir());
    FakeTrayIcon icon;
    TrayService tray(&icon, {});
    tray.init([] {}, [] {});
    QDir::setCurrent(previous);
    ASSERT_TRUE(tray.iconPath().has_value());
    EXPECT_TRUE(tray.iconPath()->endsWith(QStringLiteral("assets/icons/app_icon.png")));
}

class QuitTest : public VirtualTimeTest {
protected:
    FakeDesktopTunnel tunnel;
    QStringList actions;
    TrayQuitCoordinator quit { TrayQuitCoordinator::Actions {
        [this] { return tunnel.disconnect(); },
        [this](Duration budget) {
            EXPECT_EQ(budget, std::chrono::seconds(30));
            return tunnel.awaitRetainedCleanup(budget);
        },
        [this] { actions << QStringLiteral("show"); },
        [this] { actions << QStringLiteral("clearPreventClose"); },
        [this] { actions << QStringLiteral("exit"); },
    } };
};

TEST_F(QuitTest, ThreeQuickQuitsShareOneTeardown)
{
    Future<TrayQuitOutcome> a = quit.quit();
    Future<TrayQuitOutcome> b = quit.quit();
    Future<TrayQuitOutcome> c = quit.quit();
    EXPECT_EQ(tunnel.disconnects, 1);
    tunnel.disconnectResult.complete(true);
    ASSERT_TRUE(a.isReady() && b.isReady() && c.isReady());
    EXPECT_EQ(a.result(), TrayQuitOutcome::exited);
    EXPECT_EQ(c.result(), TrayQuitOutcome::exited);
    EXPECT_EQ(actions, (QStringList { QStringLiteral("clearPreventClose"), QStringLiteral("exit") }));
    EXPECT_FALSE(quit.isRunning());
}

TEST_F(QuitTest, UnconfirmedTeardownShowsTheWindowAndRefusesToExit)
{
    Future<TrayQuitOutcome> outcome = quit.quit();
    tunnel.disconnectResult.complete(false);
    EXPECT_EQ(actions, QStringList { QStringLiteral("show") });
    EXPECT_EQ(tunnel.joins, 1);
    EXPECT_FALSE(outcome.isReady());
    tunnel.joinResult.complete(false);
    ASSERT_TRUE(outcome.isReady());
    EXPECT_EQ(outcome.result(), TrayQuitOutcome::deferredTeardownUnfinished);
    EXPECT_FALSE(actions.contains(QStringLiteral("exit")));

    // A later quit starts afresh.
    tunnel.disconnectResult = Completer<bool>();
    Future<TrayQuitOutcome> again = quit.quit();
    EXPECT_EQ(tunnel.disconnects, 2);
    tunnel.disconnectResult.complete(true);
    EXPECT_EQ(again.result(), TrayQuitOutcome::exited);
}

TEST_F(QuitTest, DisconnectThatThrowsCountsAsUnconfirmedAndTheJoinCanStillConfirm)
{
    Future<TrayQuitOutcome> outcome = quit.quit();
    tunnel.disconnectResult.failWith(AppError(QStringLiteral("core"), QStringLiteral("stop failed")));
    tunnel.joinResult.complete(true);
    ASSERT_TRUE(outcome.isReady());
    EXPECT_EQ(outcome.result(), TrayQuitOutcome::exited);
    EXPECT_EQ(actions, (QStringList { QStringLiteral("show"), QStringLiteral("clearPreventClose"), QStringLiteral("exit") }));
}

} // namespace
