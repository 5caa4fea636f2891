// The node picker opened from the home page: its form at 959 and 960 of window width,
// selection, search with its 300 ms report, favourites first, the list's cases and the
// actions, and how an open picker follows new inputs.

#include "app/core/cored_traffic_rate.h"
#include "app/platform/widgets/dev_ui_driver.h"
#include "app/shell/home/home_page.h"
#include "app/shell/home/node_list_delegate.h"
#include "app/shell/home/node_list_view.h"
#include "app/shell/home/node_picker.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"

#include "tests/shell/home/home_test_support.h"
#include "tests/support/fake_airport_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/screenshot_compare.h"

#include <QLabel>
#include <QPaintEvent>
#include <QScreen>
#include <QScrollBar>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
class NodePickerTest : public VirtualTimeTest {
protected:
    NodePickerTest()
        : rates({})
    {
        useEnglish();
        useLightTheme();
        navigator = new Navigator(&window);
    }

    HomePageInputs inputs(const QStringList& names = { QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D") })
    {
        HomePageInputs in;
        QList<ServerNode> nodes;
        for (const QString& n : names)
            nodes.append(nodeWith(n, QStringLiteral("ss")));
        in.nodes.nodes = nodes;
        in.actions.selectNode = [this](const ServerNode& n) { selected.append(n.name()); };
        in.actions.setSearchQuery = [this](const QString& q) { queries.append(q); };
        in.actions.refreshNodes = [this] { ++refreshes; };
        in.actions.smartConnect = [this] { ++smartConnects; };
        in.actions.testLatency = [this] { ++latencyTests; };
        in.actions.toggleFavorite = [this](const QString& n) { favourites.append(n); };
        return in;
    }

    HomePage* open(HomePageInputs in, int windowWidth = 1200, int windowHeight = 800)
    {
        window.resize(windowWidth, windowHeight);
        navigator->resize(window.size());
        HomePage::Neighbours n;
        n.branding = &airport;
        n.trafficRate = &rates;
        n.latencyFactor = [] { return 1.0; };
        page = new HomePage(std::move(in), n);
        navigator->push(page);
        window.show();
        page->openNodePicker();
        return page;
    }

    NodePicker* picker() const { return page->picker(); }

    QStringList rowNames() const
    {
        QStringList names;
        if (!picker() || !picker()->list())
            return names;
        const QAbstractItemModel* model = picker()->list()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            names.append(model->index(row, 0).data(NodeListModel::KeyRole).toString() + u'=' + model->index(row, 0).data().toString());
        return names;
    }

    // A tap in the middle of the row at position (from 0), or on its star.
    void tapRow(int row)
    {
        NodeListView* list = picker()->list();
        list->scrollTo(list->model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(row).center());
    }
    void tapStar(int row)
    {
        NodeListView* list = picker()->list();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->starRect(row).center());
    }

    QWidget window;
    Navigator* navigator;
    FakeAirportService airport;
    CoredTrafficRate rates;
    HomePage* page = nullptr;
    QStringList selected, queries, favourites;
    int refreshes = 0, smartConnects = 0, latencyTests = 0;
};
} // namespace

TEST_F(NodePickerTest, SheetBelow960SidePanelFrom960)
{
    struct Case {
        int width;
        NodePicker::Form form;
        QRgb barrier;
        bool dragHandle;
    };
    const Case cases[] = { { 959, NodePicker::Form::sheet, 0x8A000000, true }, { 960, NodePicker::Form::sidePanel, 0x6B000000, false } };
    for (const auto& c : cases) {
        open(inputs(), c.width, 800);
        ASSERT_TRUE(page->isPickerOpen()) << c.width;
        ASSERT_NE(picker(), nullptr);
        EXPECT_EQ(picker()->form(), c.form) << c.width;
        ModalRoute* route = navigator->topModal();
        ASSERT_NE(route, nullptr);
        EXPECT_EQ(route->barrierColor(), c.barrier) << c.width;
        EXPECT_EQ(picker()->findChild<QWidget*>(QStringLiteral("node_picker_drag_handle")) != nullptr, c.dragHandle) << c.width;
        advance(300ms); // past the side panel's entrance
        const QRect panel = picker()->geometry();
        if (c.form == NodePicker::Form::sidePanel) {
            EXPECT_EQ(panel.width(), 420);
            EXPECT_EQ(panel.top(), 96);
            EXPECT_EQ(route->width() - panel.right() - 1, 16);
            // Header actions in the side panel; the tiles row only in the sheet.
            EXPECT_NE(picker()->findChild<QWidget*>(QStringLiteral("node_action_more")), nullptr);
        } else {
            EXPECT_EQ(panel.height(), int(route->height() * 0.9));
            EXPECT_EQ(panel.left(), 10);
            EXPECT_EQ(route->height() - panel.bottom() - 1, 8);
            EXPECT_EQ(picker()->findChild<QWidget*>(QStringLiteral("node_action_more")), nullptr);
        }
        EXPECT_NE(picker()->findChild<QWidget*>(QStringLiteral("node_picker_action_refresh_nodes")), nullptr);
        EXPECT_EQ(picker()->list()->columns(), 1) << c.width;
        route->close();
        QCoreApplication::processEvents();
        EXPECT_FALSE(page->isPickerOpen());
        navigator->pop();
    }
}

// Escape, wherever the keyboard focus is inside the picker, and its close control both close it.
TEST_F(NodePickerTest, EscapeAndTheCloseControlCloseThePickerInBothForms)
{
    for (int width : { 959, 960 }) {
        open(inputs(), width);
        ASSERT_TRUE(page->isPickerOpen());
        QApplication::setActiveWindow(&window);
        picker()->searchField()->setFocus();
        QTest::keyClick(picker()->searchField(), Qt::Key_Escape);
        QCoreApplication::processEvents();
        EXPECT_FALSE(page->isPickerOpen()) << width;
        page->openNodePicker();
        ASSERT_TRUE(page->isPickerOpen());
        auto* close = picker()->findChild<QWidget*>(QStringLiteral("node_picker_close"));
        ASSERT_NE(close, nullptr) << width;
        QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
        QCoreApplication::processEvents();
        EXPECT_FALSE(page->isPickerOpen()) << width;
        navigator->pop();
    }
}

TEST_F(NodePickerTest, SelectingARowHandsTheNodeToTheShellAndCloses)
{
    open(inputs());
    advance(300ms);
    ASSERT_EQ(picker()->list()->nodeModel()->rowForKey(QStringLiteral("node_card_3")), 2);
    tapRow(2);
    EXPECT_EQ(selected, QStringList({ QStringLiteral("C") }));
    EXPECT_FALSE(page->isPickerOpen());
    EXPECT_EQ(navigator->topModal(), nullptr);
}

TEST_F(NodePickerTest, FavouritesComeFirstAndTheStarTogglesThem)
{
    HomePageInputs in = inputs();
    in.nodes.favoriteNodeNames = { QStringLiteral("B"), QStringLiteral("D") };
    open(in, 800, 800);
    EXPECT_EQ(rowNames(),
        QStringList({ QStringLiteral("node_card_1=B"), QStringLiteral("node_card_2=D"), QStringLiteral("node_card_3=A"),
            QStringLiteral("node_card_4=C") }));
    tapStar(2);
    EXPECT_EQ(favourites, QStringList({ QStringLiteral("A") }));
    EXPECT_TRUE(selected.isEmpty());
    EXPECT_TRUE(page->isPickerOpen());
}

TEST_F(NodePickerTest, SearchReportsOnce300msAfterTheLastKeyAndTheListFiltersByTheShellsQuery)
{
    HomePageInputs in = inputs({ QStringLiteral("Tokyo 01"), QStringLiteral("Osaka 02") });
    open(in, 800, 800);
    AppTextField* field = picker()->searchField();
    ASSERT_EQ(field->objectName(), QStringLiteral("node_search_field"));
    field->setFocus();
    QTest::keyClick(field, Qt::Key_T);
    advance(100ms);
    QTest::keyClick(field, Qt::Key_O);
    advance(100ms);
    QTest::keyClick(field, Qt::Key_K);
    advance(299ms);
    EXPECT_TRUE(queries.isEmpty());
    advance(1ms);
    EXPECT_EQ(queries, QStringList({ QStringLiteral("tok") }));
    advance(1s);
    EXPECT_EQ(queries.size(), 1);

    // The shell hands the query back; the open picker redraws after the frame.
    in.nodes.searchQuery = QStringLiteral("tok");
    page->setInputs(in);
    EXPECT_TRUE(page->isPickerRefreshScheduled());
    advance(1ms);
    EXPECT_EQ(rowNames(), QStringList({ QStringLiteral("node_card_1=Tokyo 01") }));

    in.nodes.searchQuery = QStringLiteral("tcp");
    page->setInputs(in);
    advance(1ms);
    EXPECT_EQ(picker()->listCase(), NodePicker::ListCase::empty);
    auto* empty = picker()->findChild<QWidget*>(QStringLiteral("node_list_empty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->findChild<QLabel*>()->text(), QStringLiteral("No servers match your search"));
}

TEST_F(NodePickerTest, TypingIsNotOverwrittenByAQueryOnItsWay)
{
    HomePageInputs in = inputs();
    open(in, 800, 800);
    AppTextField* field = picker()->searchField();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("ab"));
    in.nodes.searchQuery = QStringLiteral("old");
    page->setInputs(in);
    EXPECT_EQ(page->searchText(), QStringLiteral("ab"));
    EXPECT_EQ(field->text(), QStringLiteral("ab"));
    advance(300ms);
    EXPECT_EQ(queries, QStringList({ QStringLiteral("ab") }));
    // With no report pending, the shell's query is taken.
    in.nodes.searchQuery = QStringLiteral("xyz");
    page->setInputs(in);
    EXPECT_EQ(page->searchText(), QStringLiteral("xyz"));
    EXPECT_EQ(field->text(), QStringLiteral("xyz"));
}

TEST_F(NodePickerTest, InputChangesWithinOneFrameRaiseTheRevisionOnce)
{
    HomePageInputs in = inputs();
    open(in);
    EXPECT_EQ(page->pickerRevision(), 0);
    page->setInputs(in);
    page->setInputs(in);
    page->setInputs(in);
    EXPECT_EQ(page->pickerRevision(), 0);
    advance(1ms);
    EXPECT_EQ(page->pickerRevision(), 1);
    navigator->topModal()->close();
    QCoreApplication::processEvents();
    page->setInputs(in);
    advance(1ms);
    EXPECT_EQ(page->pickerRevision(), 1);
}

TEST_F(NodePickerTest, ListCasesAndSubtitles)
{
    struct Case {
        const char* name;
        bool noNodes, refreshing, failed, expired, connected;
        NodePicker::ListCase list;
        const char* subtitle;
    };
    using L = NodePicker::ListCase;
    const Case cases[] = {
        { "nodes", false, false, false, false, false, L::nodes, "4 nodes available" },
        { "load error", true, false, true, false, false, L::loadError, "Could not load nodes" },
        { "expired plan", true, false, true, true, false, L::empty, "0 nodes available" },
        { "loading", true, true, false, false, false, L::loading, "Refresh Nodes…" },
        { "refreshing with nodes", false, true, false, false, true, L::nodes, "Refresh Nodes… · Connected" },
        { "empty", true, false, false, false, false, L::empty, "0 nodes available" },
    };
    for (const auto& c : cases) {
        HomePageInputs in = c.noNodes ? inputs({}) : inputs();
        if (c.noNodes && std::string(c.name) == "load error")
            in.nodes.nodes = std::nullopt; // none reads as empty
        in.nodes.refreshingNodes = c.refreshing;
        in.nodes.nodeLoadFailed = c.failed;
        in.nodes.nodeLoadError = QStringLiteral("  The service did not answer  ");
        in.nodes.nodeLoadTraceId = QStringLiteral("tr-42");
        in.subscription.planId = c.expired ? 7 : 0;
        in.subscription.planActive = false;
        in.connection.connected = c.connected;
        open(in, 1200, 800);
        EXPECT_EQ(picker()->listCase(), c.list) << c.name;
        EXPECT_EQ(picker()->subtitleText(), QString::fromUtf8(c.subtitle)) << c.name;
        if (c.list == L::loadError) {
            EXPECT_EQ(picker()->findChild<QLabel*>(QStringLiteral("node_load_error_message"))->text(),
                QStringLiteral("The service did not answer"));
            EXPECT_EQ(picker()->findChild<QLabel*>(QStringLiteral("node_load_trace_id"))->text(), QStringLiteral("Trace ID: tr-42"));
            tapWidget(picker()->findChild<QWidget*>(QStringLiteral("node_load_retry")));
            EXPECT_EQ(refreshes, 1);
        }
        if (std::string(c.name) == "expired plan") {
            EXPECT_EQ(picker()->findChild<QWidget*>(QStringLiteral("node_list_empty"))->findChild<QLabel*>()->text(),
                QStringLiteral("Your subscription has expired. Renew it to restore server access."));
        }
        if (std::string(c.name) == "refreshing with nodes") {
            EXPECT_EQ(picker()->listCase(), L::nodes);
            auto* refresh = picker()->findChild<TapSurface*>(QStringLiteral("node_picker_action_refresh_nodes"));
            EXPECT_TRUE(refresh->isDimmed());
            EXPECT_NE(refresh->findChild<QWidget*>(QStringLiteral("progress_ring")), nullptr);
        }
        navigator->topModal()->close();
        QCoreApplication::processEvents();
        navigator->pop();
    }
}

TEST_F(NodePickerTest, ActionsInBothLayoutsAndBusyStates)
{
    // Sheet: three tiles.
    HomePageInputs in = inputs();
    open(in, 800, 800);
    tapWidget(picker()->findChild<QWidget*>(QStringLiteral("node_picker_action_smart_connect")));
    tapWidget(picker()->findChild<QWidget*>(QStringLiteral("node_picker_action_refresh_nodes")));
    tapWidget(picker()->findChild<QWidget*>(QStringLiteral("node_picker_action_test_latency")));
    EXPECT_EQ(smartConnects, 1);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(latencyTests, 1);
    in.nodes.latencyTestRunning = true;
    page->setInputs(in);
    advance(1ms);
    EXPECT_TRUE(picker()->findChild<TapSurface*>(QStringLiteral("node_picker_action_smart_connect"))->isDimmed());
    EXPECT_TRUE(picker()->findChild<TapSurface*>(QStringLiteral("node_picker_action_test_latency"))->isDimmed());
    EXPECT_FALSE(picker()->findChild<TapSurface*>(QStringLiteral("node_picker_action_refresh_nodes"))->isDimmed());
    navigator->topModal()->close();
    QCoreApplication::processEvents();
    navigator->pop();

    // Side panel: the more button opens the menu.
    in.nodes.latencyTestRunning = false;
    open(in, 1200, 800);
    advance(300ms);
    tapWidget(picker()->findChild<QWidget*>(QStringLiteral("node_action_more")));
    auto* menuEntry = navigator->topModal()->findChild<TapSurface*>(QStringLiteral("node_picker_menu_test_latency"));
    ASSERT_NE(menuEntry, nullptr);
    tapWidget(menuEntry);
    QCoreApplication::processEvents();
    EXPECT_EQ(latencyTests, 2);
    EXPECT_TRUE(page->isPickerOpen());
    tapWidget(picker()->findChild<QWidget*>(QStringLiteral("node_action_more")));
    tapWidget(navigator->topModal()->findChild<TapSurface*>(QStringLiteral("node_picker_menu_smart_connect")));
    QCoreApplication::processEvents();
    EXPECT_EQ(smartConnects, 2);

    in.nodes.latencyTestRunning = true;
    page->setInputs(in);
    advance(1ms);
    tapWidget(picker()->findChild<QWidget*>(QStringLiteral("node_action_more")));
    auto* disabled = navigator->topModal()->findChild<TapSurface*>(QStringLiteral("node_picker_menu_smart_connect"));
    ASSERT_NE(disabled, nullptr);
    EXPECT_TRUE(disabled->isDimmed());
    tapWidget(disabled);
    EXPECT_EQ(smartConnects, 2);
}

// Enter and Space choose the current row; the arrows move it.
TEST_F(NodePickerTest, EnterOrSpaceChoosesTheCurrentRow)
{
    for (Qt::Key key : { Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space }) {
        selected.clear();
        open(inputs(), 800, 800);
        advance(300ms);
        NodeListView* list = picker()->list();
        QApplication::setActiveWindow(&window);
        list->setFocus(Qt::TabFocusReason);
        list->setCurrentIndex(list->model()->index(0, 0));
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, key);
        EXPECT_EQ(selected, QStringList({ QStringLiteral("B") })) << key;
        EXPECT_FALSE(page->isPickerOpen()) << key;
        navigator->pop();
    }
}

TEST_F(NodePickerTest, LongListsBuildOnlyTheRowsInViewAndKeepTheScrollPosition)
{
    QStringList names;
    for (int i = 0; i < 5000; ++i)
        names.append(QStringLiteral("Node %1").arg(i));
    open(inputs(names), 800, 800);
    NodeListView* list = picker()->list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count(), 5000);
    // No widget a row: the rows are painted.
    EXPECT_LT(list->findChildren<QWidget*>().size(), 10);
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    const std::optional<int> last = list->nodeModel()->rowForKey(QStringLiteral("node_card_5000"));
    ASSERT_EQ(last, 4999);
    EXPECT_TRUE(list->viewport()->rect().contains(list->rowRect(*last)));
    // The bottom inset stays below the last row, as the top one above the first.
    EXPECT_EQ(list->viewport()->height() - list->rowRect(*last).bottom() - 1, 8);
    const int position = list->verticalScrollBar()->value();
    navigator->topModal()->close();
    QCoreApplication::processEvents();
    page->openNodePicker();
    EXPECT_EQ(picker()->list()->verticalScrollBar()->value(), position);
}

// End-to-end scripts tap a row through the developer UI driver by its key: the row is found
// through the list's model, brought into view and tapped where it is painted.
TEST_F(NodePickerTest, TheUiDriverTapsARowByItsKey)
{
    QStringList names;
    for (int i = 0; i < 300; ++i)
        names.append(QStringLiteral("Node %1").arg(i));
    for (int width : { 800, 1200 }) {
        selected.clear();
        open(inputs(names), width, 800);
        advance(300ms);
        EXPECT_EQ(DevUiDriver::answer(QStringLiteral("visible node_card_2")), QByteArray("yes")) << width;
        EXPECT_EQ(DevUiDriver::answer(QStringLiteral("visible node_card_301")), QByteArray("no")) << width;
        EXPECT_EQ(DevUiDriver::answer(QStringLiteral("text node_card_250")), QByteArray("ok Node 249")) << width;
        EXPECT_EQ(DevUiDriver::answer(QStringLiteral("click node_card_301")), QByteArray("missing")) << width;
        EXPECT_TRUE(selected.isEmpty());
        EXPECT_EQ(DevUiDriver::answer(QStringLiteral("click node_card_250")), QByteArray("ok")) << width;
        EXPECT_EQ(selected, QStringList({ QStringLiteral("Node 249") })) << width;
        EXPECT_FALSE(page->isPickerOpen()) << width;
        navigator->pop();
    }
}

TEST_F(NodePickerTest, ClosedPageCancelsItsPendingSearchReport)
{
    open(inputs(), 800, 800);
    picker()->searchField()->setFocus();
    QTest::keyClicks(picker()->searchField(), QStringLiteral("x"));
    EXPECT_TRUE(page->isSearchReportPending());
    navigator->topModal()->close();
    QCoreApplication::processEvents();
    delete page;
    page = nullptr;
    advance(1s);
    EXPECT_TRUE(queries.isEmpty());
}

namespace {
// Delivers the posted events, so the window's pending paints reach its backing store.
void settlePaints()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Counts the paint events a widget receives.
class PaintCount : public QObject {
public:
    int paints = 0;
    QRegion painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++paints;
            painted += static_cast<QPaintEvent*>(event)->region();
        }
        return QObject::eventFilter(watched, event);
    }
};
} // namespace

// A scroll step moves the pixels already drawn and paints only what comes into view, so
// what the window shows after a run of steps must equal the list painted afresh there, the
// rounded corners of its panel included.
TEST_F(NodePickerTest, ScrolledListShowsWhatAFreshPaintShows)
{
    QStringList names;
    for (int i = 0; i < 300; ++i)
        names.append(QStringLiteral("Node %1").arg(i));
    struct Case {
        int width;
        bool dark;
    };
    const Case cases[] = { { 800, false }, { 1200, false }, { 800, true } };
    for (const Case& c : cases) {
        useLightTheme(!c.dark);
        open(inputs(names), c.width, 800);
        advance(400ms); // past the entrance
        settlePaints();
        NodeListView* list = picker()->list();
        ASSERT_NE(list, nullptr);
        QScrollBar* bar = list->verticalScrollBar();
        const QRect area(list->mapTo(&window, QPoint(0, 0)), list->size());
        auto shown = [&] { return window.screen()->grabWindow(window.winId()).toImage().copy(area).convertToFormat(QImage::Format_RGB32); };
        auto fresh = [&] { return window.grab().toImage().copy(area).convertToFormat(QImage::Format_RGB32); };
        ASSERT_EQ(differingShare(shown(), fresh()), 0.0) << c.width;
        for (int step : { 50, 150, 7, -100, -3, 1000, -61, 9999, -45 }) {
            bar->setValue(bar->value() + step);
            settlePaints();
            EXPECT_EQ(differingShare(shown(), fresh()), 0.0)
                << c.width << (c.dark ? " dark" : " light") << " after " << step << " at " << bar->value();
        }
        navigator->topModal()->close();
        QCoreApplication::processEvents();
    }
    useLightTheme();
}

TEST_F(NodePickerTest, ScrollStepPaintsOnlyTheRowsComingIntoView)
{
    QStringList names;
    for (int i = 0; i < 300; ++i)
        names.append(QStringLiteral("Node %1").arg(i));
    for (int width : { 800, 1200 }) {
        open(inputs(names), width, 800);
        advance(400ms);
        settlePaints();
        NodeListView* list = picker()->list();
        ASSERT_NE(list, nullptr);
        QScrollBar* bar = list->verticalScrollBar();
        const int columns = list->columns();
        const int staying = 4 * columns;
        // A row that stays in view is not painted again, and of the page under the picker
        // only what shows beside the list's two rounded bottom corners.
        PaintCount listPaints, pagePaints;
        list->viewport()->installEventFilter(&listPaints);
        page->installEventFilter(&pagePaints);
        const int before = bar->value();
        for (int step : { 3 * list->rowPitch(), 7 }) {
            bar->setValue(bar->value() + step);
            settlePaints();
        }
        ASSERT_EQ(bar->value(), before + 3 * list->rowPitch() + 7) << width;
        EXPECT_GT(listPaints.paints, 0) << width;
        EXPECT_FALSE(listPaints.painted.intersects(list->rowRect(staying))) << width;
        // Between the corners, what was painted is the strip that came into view at the bottom.
        const int strip = 3 * list->rowPitch() + 7;
        const QRect betweenCorners(20, 0, list->viewport()->width() - 40, list->viewport()->height());
        EXPECT_GE((listPaints.painted & betweenCorners).boundingRect().top(), list->viewport()->height() - strip) << width;
        const QRect listOnPage(page->mapFrom(&window, list->mapTo(&window, QPoint(0, 0))), list->size());
        const QRect besideCorners(listOnPage.left(), listOnPage.bottom() - 20, listOnPage.width(), 22);
        EXPECT_TRUE(besideCorners.contains(pagePaints.painted.boundingRect()) || pagePaints.painted.isEmpty())
            << width << " page painted in " << pagePaints.painted.boundingRect().y() << "+" << pagePaints.painted.boundingRect().height();
        list->viewport()->removeEventFilter(&listPaints);
        page->removeEventFilter(&pagePaints);
        navigator->topModal()->close();
        QCoreApplication::processEvents();
    }
}
