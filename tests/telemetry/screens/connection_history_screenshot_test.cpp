// Guards the look of the connection history page (the wide table with two sessions) and of a
// session's detail dialog over it, in both themes, in a left-to-right and a right-to-left
// language: the kit's buttons, no stock grey ones. The reference images were checked by eye; a
// run with VELMORA_UPDATE_SCREENSHOTS=1 writes new ones.

#include "app/platform/json_preferences_store.h"
#include "app/shell/navigator.h"
#include "app/shell/root/root_app.h"
#include "app/shell/theme/app_theme_controller.h"
#include "app/storage/settings_service.h"
#include "app/telemetry/screens/connection_history_view.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_airport_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/screenshot_compare.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {

using Shot = ScreenshotShot;

class HistoryScreenshotTest : public VirtualTimeTest, public ::testing::WithParamInterface<Shot> {
protected:
    HistoryScreenshotTest()
    {
        std::shared_ptr<PreferencesStore> store = JsonPreferencesStore::open(dir.filePath(QStringLiteral("preferences.json")));
        settings = std::make_unique<SettingsService>([store] { return Future<std::shared_ptr<PreferencesStore>>::ready(store); });
        settings->load();
        add(QStringLiteral("Loopback Shadowsocks"), 3725, QStringLiteral("127.0.0.1"), QTime(7, 8, 9));
        add(QStringLiteral("Loopback Trojan"), 59, std::nullopt, QTime(9, 30, 0));
    }
    void add(const QString& node, qint64 duration, std::optional<QString> server, QTime at)
    {
        ConnectionHistoryEntry e;
        e.endedAt = QDateTime(QDate(2026, 5, 6), at);
        e.nodeName = node;
        e.uploadMb = 0.5;
        e.downloadMb = 19.2;
        e.durationSeconds = duration;
        e.server = server;
        e.protocol = QStringLiteral("ss");
        e.accessLog = QList<Json> { Json { { "dest", "a.example:443" }, { "out", "proxy" } } };
        ASSERT_TRUE(awaitFuture(settings->addConnectionHistory(e)));
    }
    void settle()
    {
        for (int i = 0; i < 6; ++i) {
            advance(100ms); // past the theme transition
            QCoreApplication::processEvents();
        }
    }

    QTemporaryDir dir;
    std::unique_ptr<SettingsService> settings;
    FakeSettingsService shellSettings;
    FakeAirportService airport;
    AppThemeController controller;
};

TEST_P(HistoryScreenshotTest, TheTableAndADetailMatchTheirReferences)
{
    const Shot shot = GetParam();
    shellSettings.setThemeMode(QLatin1String(shot.mode) == QLatin1String("light") ? AppThemeMode::light : AppThemeMode::dark);
    shellSettings.setLanguage(QString::fromLatin1(shot.language));
    RootApp::Neighbours n;
    n.settings = &shellSettings;
    n.branding = &airport;
    n.themeController = &controller;
    RootApp root(
        Future<void>::ready(),
        [this](Future<void>, QWidget* parent) {
            auto* navigator = new Navigator(parent);
            navigator->push(new ConnectionHistoryView(*settings));
            return navigator;
        },
        n);
    root.resize(1000, 640);
    root.show();
    settle();
    const QString suffix = QStringLiteral("%1_%2.png").arg(QLatin1String(shot.mode), QLatin1String(shot.language));
    expectMatchesReference(root.grab().toImage().convertToFormat(QImage::Format_RGB32), QStringLiteral(VELMORA_SCREENSHOT_DIR),
        QStringLiteral("history_") + suffix);

    QWidget* row = root.findChild<QWidget*>(QStringLiteral("connection_history_row_0"));
    ASSERT_TRUE(row);
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    settle();
    ASSERT_TRUE(root.findChild<QWidget*>(QStringLiteral("connection_history_detail_dialog")));
    expectMatchesReference(root.grab().toImage().convertToFormat(QImage::Format_RGB32), QStringLiteral(VELMORA_SCREENSHOT_DIR),
        QStringLiteral("history_detail_") + suffix);
}

INSTANTIATE_TEST_SUITE_P(ThemesAndLanguages, HistoryScreenshotTest, themesAndLanguages(), shotName);

} // namespace
