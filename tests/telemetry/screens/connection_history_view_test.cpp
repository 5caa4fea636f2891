// The connection history viewer, offscreen, over the real settings service and preferences
// file: the wide table, the compact cards with their swipe, the detail with its copy action,
// the empty state and "Clear All".

#include "app/platform/json_preferences_store.h"
#include "app/presenters/connection_history_texts.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/sheet_frame.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/storage/settings_service.h"
#include "app/telemetry/screens/connection_history_view.h"
#include "tests/shell/stock_controls.h"
#include "tests/support/await_task.h"
#include "tests/support/fixtures.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class ConnectionHistoryViewTest : public TempAppDataTest {
protected:
    ConnectionHistoryViewTest()
    {
        std::shared_ptr<PreferencesStore> store = JsonPreferencesStore::open(path(QStringLiteral("preferences.json")));
        settings = std::make_unique<SettingsService>([store] { return Future<std::shared_ptr<PreferencesStore>>::ready(store); });
        settings->load();
        window.resize(1000, 700);
        navigator = new Navigator(&window);
        navigator->resize(window.size());
    }

    void add(const QString& node, qint64 duration, std::optional<QString> server = {})
    {
        ConnectionHistoryEntry e;
        e.endedAt = QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9));
        e.nodeName = node;
        e.uploadMb = 0.5;
        e.downloadMb = 1536;
        e.durationSeconds = duration;
        e.server = server;
        e.accessLog = QList<Json> { Json { { "dest", "a.example:443" }, { "out", "proxy" } } };
        ASSERT_TRUE(awaitFuture(settings->addConnectionHistory(e)));
    }
    ConnectionHistoryView* show(int width)
    {
        auto* view = new ConnectionHistoryView(*settings);
        navigator->push(view);
        window.resize(width, 700);
        navigator->resize(window.size());
        window.show();
        QCoreApplication::processEvents();
        return view;
    }
    template <typename T = QWidget> T* find(const QString& key) const { return window.findChild<T*>(key); }
    void settle()
    {
        settleWorkers(); // the history's writes answer from a worker
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ScopedVirtualClock time;
    std::unique_ptr<SettingsService> settings;
    QWidget window;
    Navigator* navigator;
};

TEST_F(ConnectionHistoryViewTest, AnEmptyHistoryShowsTheEmptyCardAndNoClearAll)
{
    show(1000);
    ASSERT_TRUE(find(QStringLiteral("connection_history_empty")));
    EXPECT_EQ(find(QStringLiteral("connection_history_empty"))->accessibleName(), QStringLiteral("No local connection records yet"));
    EXPECT_FALSE(find(QStringLiteral("connection_history_clear_all")));
    EXPECT_FALSE(find(QStringLiteral("connection_history_desktop_table")));
}

TEST_F(ConnectionHistoryViewTest, TheWideTableOpensADetailDialogWhoseCopyTakesTheFullText)
{
    add(QStringLiteral("Osaka"), 0);
    add(QStringLiteral("Tokyo"), 3725, QStringLiteral("jp.example"));
    ConnectionHistoryView* view = show(1000);
    EXPECT_FALSE(view->compact());
    ASSERT_TRUE(find(QStringLiteral("connection_history_desktop_table")));
    ASSERT_TRUE(find(QStringLiteral("connection_history_clear_all")));
    QWidget* row = find(QStringLiteral("connection_history_row_0"));
    ASSERT_TRUE(row);
    QStringList cells;
    for (QLabel* l : row->findChildren<QLabel*>())
        cells << l->text();
    EXPECT_EQ(cells,
        (QStringList { QStringLiteral("2026-05-06 07:08"), QStringLiteral("Tokyo"), QStringLiteral("512 KB"), QStringLiteral("1.5 GB") }));
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    ASSERT_TRUE(find(QStringLiteral("connection_history_detail_dialog")));
    EXPECT_LE(find(QStringLiteral("connection_history_detail_dialog"))->width(), 720);
    // The kit's dialog: a modal route with its barrier, the detail on the dialog surface.
    ASSERT_EQ(navigator->modalRoutes().size(), 1);
    EXPECT_TRUE(navigator->modalRoutes().first()->isAncestorOf(find(QStringLiteral("connection_history_detail_dialog"))));
    EXPECT_TRUE(qobject_cast<AppDialogFrame*>(find(QStringLiteral("connection_history_detail_dialog"))->parentWidget()));
    find<QPushButton>(QStringLiteral("connection_history_detail_copy"))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), ConnectionHistoryTexts::fullText(settings->connectionHistory().first()));
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(QStringLiteral("  Server: jp.example:0")));
    find<QPushButton>(QStringLiteral("connection_history_domains_copy"))->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("a.example:443 -> proxy"));
    find<QPushButton>(QStringLiteral("connection_history_detail_close"))->click();
    settle();
    EXPECT_FALSE(find(QStringLiteral("connection_history_detail_dialog")));
}

TEST_F(ConnectionHistoryViewTest, CompactCardsOpenASheetAndASwipeTowardsTheStartRemovesTheEntry)
{
    add(QStringLiteral("Osaka"), 0);
    add(QStringLiteral("Tokyo"), 59);
    ConnectionHistoryView* view = show(400);
    ASSERT_TRUE(view->compact());
    ASSERT_TRUE(find(QStringLiteral("connection_history_mobile_card_Tokyo")));
    ASSERT_TRUE(find(QStringLiteral("connection_history_mobile_card_Osaka")));
    EXPECT_EQ(find(QStringLiteral("connection_history_mobile_card_Tokyo"))
                  ->findChildren<QLabel*>(QStringLiteral("connection_history_card_duration"))
                  .size(),
        1);
    EXPECT_TRUE(find(QStringLiteral("connection_history_mobile_card_Osaka"))
                    ->findChildren<QLabel*>(QStringLiteral("connection_history_card_duration"))
                    .isEmpty());
    const QString swipeKey = QString::number(QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9)).toMSecsSinceEpoch()) + QStringLiteral("_1");
    QWidget* swipe = find(swipeKey);
    ASSERT_TRUE(swipe);
    QTest::mouseClick(find(QStringLiteral("connection_history_mobile_card_Tokyo"))->parentWidget(), Qt::LeftButton);
    ASSERT_TRUE(find(QStringLiteral("connection_history_detail_sheet")));
    ASSERT_EQ(navigator->modalRoutes().size(), 1);
    QWidget* sheetAncestor = find(QStringLiteral("connection_history_detail_sheet"));
    while (sheetAncestor && !qobject_cast<SheetFrame*>(sheetAncestor))
        sheetAncestor = sheetAncestor->parentWidget();
    EXPECT_TRUE(sheetAncestor) << "the kit's sheet holds the compact detail";
    QTest::mousePress(swipe, Qt::LeftButton, {}, QPoint(swipe->width() - 5, 10));
    QTest::mouseRelease(swipe, Qt::LeftButton, {}, QPoint(5, 10));
    settle();
    ASSERT_EQ(settings->connectionHistory().size(), 1);
    EXPECT_EQ(settings->connectionHistory().first().nodeName, QStringLiteral("Tokyo")) << "the swiped card's entry went";
}

TEST_F(ConnectionHistoryViewTest, TheTableTheCardsAndTheirDetailsUseTheKitsButtons)
{
    add(QStringLiteral("Tokyo"), 3725, QStringLiteral("jp.example"));
    show(1000);
    EXPECT_EQ(stockControls(window), QStringList());
    QWidget* row = find(QStringLiteral("connection_history_row_0"));
    ASSERT_TRUE(row);
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    ASSERT_TRUE(find(QStringLiteral("connection_history_detail_dialog")));
    EXPECT_EQ(stockControls(window), QStringList());
    find<QPushButton>(QStringLiteral("connection_history_detail_close"))->click();
    settle();

    window.resize(400, 700);
    navigator->resize(window.size());
    settle();
    ASSERT_TRUE(find(QStringLiteral("connection_history_mobile_card_Tokyo")));
    QTest::mouseClick(find(QStringLiteral("connection_history_mobile_card_Tokyo"))->parentWidget(), Qt::LeftButton);
    ASSERT_TRUE(find(QStringLiteral("connection_history_detail_sheet")));
    ASSERT_EQ(navigator->modalRoutes().size(), 1);
    QWidget* sheetAncestor = find(QStringLiteral("connection_history_detail_sheet"));
    while (sheetAncestor && !qobject_cast<SheetFrame*>(sheetAncestor))
        sheetAncestor = sheetAncestor->parentWidget();
    EXPECT_TRUE(sheetAncestor) << "the kit's sheet holds the compact detail";
    EXPECT_EQ(stockControls(window), QStringList());
}

TEST_F(ConnectionHistoryViewTest, ClearAllAsksFirstAndClearsOnConfirm)
{
    add(QStringLiteral("Osaka"), 0);
    show(1000);
    find<QPushButton>(QStringLiteral("connection_history_clear_all"))->click();
    settle();
    auto* cancel = window.findChild<DialogActionButton*>(QStringLiteral("confirm_dialog_cancel"));
    ASSERT_TRUE(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton, {}, cancel->rect().center());
    settle();
    EXPECT_EQ(settings->connectionHistory().size(), 1);
    find<QPushButton>(QStringLiteral("connection_history_clear_all"))->click();
    settle();
    auto* confirm = window.findChild<DialogActionButton*>(QStringLiteral("confirm_dialog_confirm"));
    ASSERT_TRUE(confirm);
    QTest::mouseClick(confirm, Qt::LeftButton, {}, confirm->rect().center());
    settle();
    EXPECT_TRUE(settings->connectionHistory().isEmpty());
    EXPECT_TRUE(find(QStringLiteral("connection_history_empty")));
}

TEST_F(ConnectionHistoryViewTest, HoldingALogBoxForHalfASecondCopiesItsText)
{
    using namespace std::chrono_literals;
    add(QStringLiteral("Tokyo"), 3725, QStringLiteral("jp.example"));
    ConnectionHistoryView* view = show(1000);
    view->openDetail(0);
    const QString sessionLog = QStringLiteral("[2026-05-06 07:08] Session started\n"
                                              "  Node: Tokyo\n"
                                              "  Server: jp.example:0\n"
                                              "  Duration: 1h 2m 5s\n"
                                              "  Upload: 512 KB\n"
                                              "  Download: 1.5 GB\n"
                                              "  Total: 1.5 GB\n"
                                              "[2026-05-06 07:08] Session ended");
    enum class Then { hold, release, drag };
    struct Case {
        const char* box;
        Then then;
        QString copied; // empty: nothing is copied
    };
    const Case cases[] = {
        { "connection_history_session_log", Then::hold, sessionLog },
        { "connection_history_accessed_domains", Then::hold, QStringLiteral("a.example:443 -> proxy") },
        { "connection_history_session_log", Then::release, {} },
        { "connection_history_session_log", Then::drag, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        auto* box = find<QPlainTextEdit>(QString::fromLatin1(c.box));
        ASSERT_TRUE(box);
        QWidget* area = box->viewport();
        QTest::mousePress(area, Qt::LeftButton, {}, QPoint(10, 10));
        time.clock.advance(499ms);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("untouched")) << "not before the hold time";
        if (c.then == Then::release)
            QTest::mouseRelease(area, Qt::LeftButton, {}, QPoint(10, 10));
        if (c.then == Then::drag) {
            QMouseEvent move(QEvent::MouseMove, QPointF(60, 10), area->mapToGlobal(QPointF(60, 10)), Qt::NoButton, Qt::LeftButton, {});
            QCoreApplication::sendEvent(area, &move);
        }
        time.clock.advance(1ms);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.copied.isEmpty() ? QStringLiteral("untouched") : c.copied);
        if (c.then != Then::release)
            QTest::mouseRelease(area, Qt::LeftButton, {}, QPoint(10, 10));
    }
}

TEST_F(ConnectionHistoryViewTest, AClosedDetailCanBeFollowedByAnotherAndTheDetailGoesWithTheView)
{
    add(QStringLiteral("Osaka"), 0);
    add(QStringLiteral("Tokyo"), 59);
    ConnectionHistoryView* view = show(1000);
    view->openDetail(0);
    find<QPushButton>(QStringLiteral("connection_history_detail_close"))->click();
    settle();
    ASSERT_FALSE(find(QStringLiteral("connection_history_detail_dialog")));
    view->openDetail(1);
    settle();
    ASSERT_TRUE(find(QStringLiteral("connection_history_detail_dialog")));
    EXPECT_EQ(find<QLabel>(QStringLiteral("connection_history_detail_0"))->text(), QStringLiteral("Osaka"));
    // Leaving the page (the shell drops its sub-page) takes the open detail along.
    delete view;
    settle();
    EXPECT_FALSE(find(QStringLiteral("connection_history_detail_dialog")));
}

// In Arabic every column starts at the right of its cell, for the headers and for the values
// (dates and sizes are left-to-right text), and a header's cell spans its values' cells.
TEST_F(ConnectionHistoryViewTest, TheTableHeadersLineUpWithTheirValuesInArabic)
{
    struct RightToLeft {
        RightToLeft() { QGuiApplication::setLayoutDirection(Qt::RightToLeft); }
        ~RightToLeft() { QGuiApplication::setLayoutDirection(Qt::LeftToRight); }
    } rtl;
    window.setLayoutDirection(Qt::RightToLeft);
    add(QStringLiteral("Tokyo"), 59);
    show(1000);
    QWidget* table = find(QStringLiteral("connection_history_desktop_table"));
    QWidget* row = find(QStringLiteral("connection_history_row_0"));
    ASSERT_TRUE(table && row);
    QWidget* header = table->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).first();
    const QList<QLabel*> heads = header->findChildren<QLabel*>();
    const QList<QLabel*> values = row->findChildren<QLabel*>();
    ASSERT_EQ(heads.size(), 4);
    ASSERT_EQ(values.size(), 4);
    // The right edge of the drawn text inside a label.
    auto inkRight = [](QLabel* label) {
        const QImage image = label->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
        for (int x = image.width() - 1; x >= 0; --x)
            for (int y = 0; y < image.height(); ++y)
                if (image.pixel(x, y) != background)
                    return x;
        return -1;
    };
    for (int i = 0; i < 4; ++i) {
        const QRect headCell(heads[i]->mapTo(table, QPoint(0, 0)), heads[i]->size());
        const QRect valueCell(values[i]->mapTo(table, QPoint(0, 0)), values[i]->size());
        EXPECT_EQ(headCell.left(), valueCell.left()) << i;
        EXPECT_EQ(headCell.right(), valueCell.right()) << i;
        EXPECT_GE(inkRight(heads[i]), heads[i]->width() - 6) << heads[i]->text().toStdString();
        EXPECT_GE(inkRight(values[i]), values[i]->width() - 6) << values[i]->text().toStdString();
    }
    EXPECT_GT(values[0]->mapTo(table, QPoint(0, 0)).x(), values[3]->mapTo(table, QPoint(0, 0)).x()) << "the date column is the rightmost";
}

} // namespace
