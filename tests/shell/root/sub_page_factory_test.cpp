// The sub-pages the root shell shows: the connection history over the settings service's
// stored connections (the same store the shell writes when a connection ends), the tools page,
// the order history and the devices page reached from the profile page.

#include "app/pages/tools/tools_page.h"
#include "app/presenters/root_shell_state.h"
#include "app/presenters/settings_service_source.h"
#include "app/presenters/shell_navigation.h"
#include "app/shell/navigator.h"
#include "app/shell/root/root_shell_new.h"
#include "app/shell/root/sub_page_factory.h"
#include "app/storage/settings_service.h"
#include "app/telemetry/screens/connection_history_view.h"

#include "app/identity/device_manager.h"
#include "tests/support/fake_device_queries.h"
#include "tests/support/fake_device_state_store.h"
#include "tests/support/fake_preferences_store.h"
#include "tests/support/fake_window_manager.h"
#include "tests/support/fixtures.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

QCoro::Task<QString> thisDevice()
{
    co_return QStringLiteral("this-pc");
}
QCoro::Task<DeviceFingerprintData> noFacts()
{
    co_return DeviceFingerprintData {};
}
QCoro::Task<NetworkFacts> noNetwork()
{
    co_return NetworkFacts {};
}
QCoro::Task<QString> noName()
{
    co_return QString();
}

DeviceManager::Dependencies deviceDependencies(FakeDeviceQueries& queries, FakeDeviceStateStore& state, Clock& clock)
{
    DeviceManager::Dependencies deps;
    deps.queries = &queries;
    deps.store = &state;
    deps.clock = &clock;
    deps.deviceId = [] { return thisDevice(); };
    deps.fingerprint = [] { return noFacts(); };
    deps.networkFacts = [] { return noNetwork(); };
    deps.hostName = [] { return QStringLiteral("host"); };
    deps.productName = [] { return QString(); };
    deps.computerName = [] { return noName(); };
    deps.recordSubscriptionVersion = [](const std::optional<QString>&) {};
    deps.random = [](quint64) { return quint64(0); };
    return deps;
}

class SubPageTest : public VirtualTimeTest {
protected:
    SubPageTest()
        : store(std::make_shared<FakePreferencesStore>())
        , settings(fakePreferencesSource(store))
    {
        EXPECT_TRUE(settings.load().isReady());
        previousSource = &SettingsSource::instance();
        source = new SettingsServiceSource(settings);
        SettingsSource::setInstance(source);
        SubPageFactory::Services services;
        services.settings = &settings;
        services.devices = &devices;
        factory = std::make_unique<SubPageFactory>(services);
        SubPageFactory::setInstance(factory.get());
    }
    ~SubPageTest() override
    {
        shell.reset();
        SubPageFactory::setInstance(nullptr);
        SettingsSource::setInstance(previousSource);
        delete source;
    }

    void build(int width)
    {
        RootShellState::Services services;
        services.clock = &clock();
        services.settings = &settings;
        services.windowManager = &window;
        services.disconnect = [] { return Future<bool>::ready(true); };
        auto* state = new RootShellState(RootShellState::Inputs {}, RootShellState::ScreenHooks {}, services);
        shell = std::make_unique<RootShellNew>(state, &window);
        shell->resize(width, 700);
        shell->show();
        QApplication::processEvents();
    }
    void addConnection(const QString& node, int minute)
    {
        ConnectionHistoryEntry e;
        e.endedAt = QDateTime(QDate(2026, 5, 6), QTime(7, minute));
        e.nodeName = node;
        e.uploadMb = 12.5;
        e.downloadMb = 0.5;
        e.durationSeconds = 59;
        ASSERT_TRUE(settings.addConnectionHistory(e).result());
        settle();
    }
    // Delivers posted events, among them the deletion of widgets a rebuild replaced.
    static void settle()
    {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    template <typename T = QWidget> T* find(const QString& key) const { return shell->findChild<T*>(key); }
    bool shown(const QString& key) const
    {
        QWidget* widget = find(key);
        return widget && widget->isVisibleTo(shell.get());
    }
    QString rowNode(int row) const
    {
        QWidget* r = find(QStringLiteral("connection_history_row_") + QString::number(row));
        auto* node = r ? r->findChild<QLabel*>(QStringLiteral("connection_history_row_node")) : nullptr;
        return node ? node->text() : QStringLiteral("<no row>");
    }
    ShellNavigation& nav() const { return shell->state().navigation(); }

    std::shared_ptr<FakePreferencesStore> store;
    SettingsService settings;
    FakeDeviceQueries queries;
    FakeDeviceStateStore deviceState;
    DeviceManager devices { deviceDependencies(queries, deviceState, clock()) };
    SettingsSource* previousSource = nullptr;
    SettingsServiceSource* source = nullptr;
    std::unique_ptr<SubPageFactory> factory;
    FakeWindowManager window;
    std::unique_ptr<RootShellNew> shell;
};

TEST_F(SubPageTest, TheTitleBarsHistoryEntryShowsTheStoredConnectionsAndFollowsNewOnes)
{
    addConnection(QStringLiteral("Osaka"), 1);
    addConnection(QStringLiteral("Tokyo"), 2);
    build(1200);
    QWidget* entry = find(QStringLiteral("sidebar_connection_history"));
    ASSERT_TRUE(entry);
    QTest::mouseClick(entry, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(nav().subPage(), SubPage::connectionHistory);
    ASSERT_TRUE(shown(QStringLiteral("subpage_connection_history")));
    auto* view = find<ConnectionHistoryView>(QStringLiteral("connection_history_view"));
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->isVisibleTo(shell.get()));
    EXPECT_EQ(view->parentWidget(), find(QStringLiteral("subpage_connection_history")));
    EXPECT_EQ(find<QLabel>(QStringLiteral("connection_history_title"))->text(), QStringLiteral("Connection History"));
    EXPECT_EQ(rowNode(0), QStringLiteral("Tokyo")) << "newest first";
    EXPECT_EQ(rowNode(1), QStringLiteral("Osaka"));

    // A connection that ends while the page is open shows at once.
    addConnection(QStringLiteral("Seoul"), 3);
    EXPECT_EQ(rowNode(0), QStringLiteral("Seoul"));

    // Its detail's log box copies on a long press. The detail opens over the navigator the app
    // keeps above the shell.
    auto* modalHost = new Navigator(shell.get());
    modalHost->resize(shell->size());
    modalHost->show();
    view->openDetail(0);
    auto* log = shell->window()->findChild<QPlainTextEdit*>(QStringLiteral("connection_history_session_log"));
    ASSERT_TRUE(log);
    QGuiApplication::clipboard()->clear();
    QTest::mousePress(log->viewport(), Qt::LeftButton, {}, QPoint(8, 8));
    advance(500ms);
    QTest::mouseRelease(log->viewport(), Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
        QStringLiteral("[2026-05-06 07:03] Session started\n  Node: Seoul\n  Duration: 59s\n  Upload: 12.5 MB\n  Download: 512 KB\n"
                       "  Total: 13 MB\n[2026-05-06 07:03] Session ended"));
}

TEST_F(SubPageTest, TheCompactLayoutShowsTheHistoryAsCardsUnderTheForcedHeader)
{
    addConnection(QStringLiteral("Tokyo"), 2);
    build(500);
    nav().openConnectionHistory();
    QApplication::processEvents();
    EXPECT_TRUE(shown(QStringLiteral("shell_subpage_header")));
    EXPECT_TRUE(shown(QStringLiteral("connection_history_mobile_card_Tokyo")));
    nav().closeSubPage();
    settle();
    EXPECT_FALSE(find(QStringLiteral("connection_history_view"))) << "closing the sub-page drops the viewer";
}

TEST_F(SubPageTest, TheToolsAndOrderHistorySubPagesHostTheirPages)
{
    build(1200);
    nav().openTools();
    QApplication::processEvents();
    ASSERT_TRUE(shown(QStringLiteral("subpage_tools")));
    EXPECT_TRUE(shown(QStringLiteral("tools_page")));
    EXPECT_TRUE(shown(QStringLiteral("tools_title")));
    EXPECT_FALSE(shown(QStringLiteral("debug_log_panel"))) << "no debug-log session runs";
    nav().closeSubPage();
    QApplication::processEvents();
    nav().openOrderHistory();
    QApplication::processEvents();
    ASSERT_TRUE(shown(QStringLiteral("subpage_order_history")));
    EXPECT_TRUE(shown(QStringLiteral("order_history_page")));
}

// The profile page's devices row opens this sub-page (root_shell_end_to_end follows it there in
// the running client, where the profile has an account to show).
TEST_F(SubPageTest, TheDevicesSubPageShowsTheDevicesPageEmbeddedUnderItsHeader)
{
    devices.bindUser(QStringLiteral("u-1"));
    queries.reply(QStringLiteral("device.list"),
        Json { { "max_devices", 3 },
            { "devices",
                Json::array({ Json { { "device_id", "this-pc" }, { "device_name", "This PC" }, { "device_type", "linux" },
                    { "is_current", true }, { "is_online", true }, { "last_active", clock().wallNowMs() / 1000 } } }) } });
    build(1200);
    nav().openDeviceManagement();
    settle();
    ASSERT_TRUE(shown(QStringLiteral("subpage_device_management")));
    auto* page = find(QStringLiteral("device_management_page"));
    ASSERT_TRUE(page) << "the sub-page shows no devices page";
    EXPECT_TRUE(page->isVisibleTo(shell.get()));
    EXPECT_FALSE(shown(QStringLiteral("subpage_device_management_status"))) << "no \"not available yet\" view";
    // Embedded: the sub-page's header, titled with the page's title, is the page's; it brings
    // none of its own.
    EXPECT_TRUE(shown(QStringLiteral("shell_subpage_header")));
    EXPECT_FALSE(find(QStringLiteral("device_management_header")));
    EXPECT_FALSE(find(QStringLiteral("device_management_back_button")));
    EXPECT_EQ(queries.count(QStringLiteral("device.list")), 1);
    auto* summary = find<QLabel>(QStringLiteral("device_management_summary_title"));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->text(), QStringLiteral("Device Management"));
    nav().closeSubPage();
    settle();
    EXPECT_FALSE(find(QStringLiteral("device_management_page"))) << "closing the sub-page drops the page";
}

} // namespace
