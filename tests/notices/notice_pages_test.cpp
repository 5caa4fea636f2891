// The announcements and invite pages on the offscreen platform, driven by their keys.

#include "app/auth/qr/screens/qr_code_view.h"
#include "app/shell/kit/state_panel.h"
#include "app/shell/kit/tap_surface.h"
#include "app/support/announcement_list_model.h"
#include "app/support/screens/announcement_page.h"
#include "app/support/screens/content_link.h"
#include "app/support/screens/invite_page_new.h"
#include "app/support/screens/notice_card_delegate.h"
#include "app/support/screens/notice_image_loader.h"
#include "app/support/screens/notice_list_view.h"
#include "app/support/screens/rich_content_view.h"
#include "tests/notices/notices_page_rig.h"
#include "tests/support/fixtures.h"
#include "tests/support/inline_worker_executor.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

using namespace std::chrono_literals;

namespace {

void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// The visible widget of that key, as a user finds it (a replaced page part may linger until it is deleted).
template <typename W = QWidget> W* keyed(QWidget* root, const QString& key)
{
    const QList<W*> all = root->findChildren<W*>(key);
    for (W* w : all) {
        if (w->isVisible())
            return w;
    }
    return all.isEmpty() ? nullptr : all.first();
}

Json notices()
{
    return Json::parse(R"({"items": [
        {"id": 1, "title": "Seen before", "content": "Old news.", "created_at": 1765929600},
        {"id": 2, "title": "Fresh", "content": "<p>Read <a href=\"https://status.velmora.app/\">status</a> or <a href=\"javascript:alert(1)\">this</a></p><img src=\"https://tracker.example.net/p.png\">", "created_at": 1765929700},
        {"id": 3, "title": "Undated", "content": "## Plans\n\n- **annual**", "created_at": 0}
    ]})");
}

class AnnouncementPageTest : public VirtualTimeTest {
protected:
    AnnouncementPage* open(QSize size = QSize(1000, 720))
    {
        return rig.show<AnnouncementPage>(
            [this](QWidget* parent) {
                return new AnnouncementPage({ rig.store.get(), rig.cache.get(), &images }, parent);
            },
            size);
    }
    // The pictures come from here: each answer is a small PNG, and every URL asked is noted.
    QCoro::Task<DownloadReply> servePicture(DownloadRequest request)
    {
        fetched << request.url.toString();
        co_return DownloadReply { 200, {}, request.url, noticePicturePng(QSize(40, 20), Qt::red) };
    }
    QModelIndex row(AnnouncementPage* page, int r) { return page->model()->index(r); }
    bool isNew(AnnouncementPage* page, int r) { return row(page, r).data(AnnouncementListModel::NewRole).toBool(); }
    NoticeCardDelegate::Parts parts(AnnouncementPage* page, int r)
    {
        return page->list()->cardDelegate()->parts(page->list()->rowRect(r), row(page, r));
    }

    NoticesPageRig rig { clock() };
    QStringList fetched;
    InlineWorkerExecutor decoder;
    NoticeImageLoader images { [this](DownloadRequest r) { return servePicture(std::move(r)); }, &decoder };
};

TEST_F(AnnouncementPageTest, ListsTheNoticesAndClearsTheBadgeOnceDisplayed)
{
    rig.prefs->seed(QStringLiteral("notice_viewed_ids"), QStringList { QStringLiteral("1") });
    rig.query.reply(QStringLiteral("notice.list"), notices());
    AnnouncementPage* page = open();
    advance(100ms);
    settle();
    NoticeListView* list = page->list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->objectName(), QStringLiteral("announcement_list"));
    EXPECT_EQ(list->rowOfKey(QStringLiteral("announcement_notice_3")), 2);
    EXPECT_EQ(keyed<QLabel>(page, QStringLiteral("announcement_title"))->text(), QStringLiteral("Announcement"));
    EXPECT_FALSE(isNew(page, 0));
    EXPECT_TRUE(parts(page, 0).badge.isEmpty());
    EXPECT_TRUE(isNew(page, 1));
    EXPECT_FALSE(parts(page, 1).badge.isEmpty());
    // Undated: never new, no date.
    EXPECT_FALSE(isNew(page, 2));
    EXPECT_TRUE(parts(page, 2).date.isEmpty());
    EXPECT_FALSE(parts(page, 1).date.isEmpty());
    EXPECT_EQ(row(page, 1).data(AnnouncementListModel::DateTextRole).toString(), formatNoticeDate(parseNoticeTime(Json(1765929700))));
    for (int r = 0; r < 3; ++r) {
        const QRect card = parts(page, r).card;
        EXPECT_TRUE(list->rowRect(r).contains(card)) << r;
        EXPECT_TRUE(card.contains(parts(page, r).title)) << r;
    }
    EXPECT_TRUE(parts(page, 2).card.contains(parts(page, 2).body));

    // Marked once it has stayed on screen, not when it was built.
    EXPECT_EQ(rig.prefs->writeLog, QStringList());
    advance(1s);
    settle();
    EXPECT_TRUE(isNew(page, 1));
    advance(1500ms);
    settle();
    EXPECT_FALSE(isNew(page, 1));
    EXPECT_TRUE(parts(page, 1).badge.isEmpty());
    EXPECT_EQ(std::get<QStringList>(*rig.prefs->persisted(QStringLiteral("notice_viewed_ids"))),
        (QStringList { QStringLiteral("1"), QStringLiteral("2") }));
}

TEST_F(AnnouncementPageTest, OpensSafeLinksAndRefusesImagesOffTheOperatorsHosts)
{
    rig.query.reply(QStringLiteral("notice.list"), notices());
    AnnouncementPage* page = open();
    settle();
    NoticeTextBrowser* browser = page->list()->showReader(1);
    ASSERT_NE(browser, nullptr);
    settle();
    EXPECT_TRUE(browser->isVisible());
    EXPECT_EQ(browser->geometry(), parts(page, 1).body);
    EXPECT_TRUE(browser->toPlainText().contains(QStringLiteral("[image: host-not-allowed]")));
    EXPECT_TRUE(fetched.isEmpty()) << "no picture is asked off the operator's hosts";

    QList<QUrl> opened;
    const UrlLauncher previous = setContentLinkLauncher([&opened](const QUrl& url) {
        opened << url;
        return true;
    });
    const auto clickOn = [browser](const QString& word) {
        QTextCursor found = browser->document()->find(word);
        ASSERT_FALSE(found.isNull()) << word.toStdString();
        QTextCursor at(browser->document());
        at.setPosition(found.selectionStart() + 1);
        const QPoint point = browser->cursorRect(at).center();
        QTest::mouseClick(browser->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    };
    clickOn(QStringLiteral("status"));
    clickOn(QStringLiteral("this"));
    setContentLinkLauncher(previous);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://status.velmora.app/")));
}

TEST_F(AnnouncementPageTest, TheReaderFollowsThePointerFromBodyToBody)
{
    rig.query.reply(QStringLiteral("notice.list"), notices());
    AnnouncementPage* page = open();
    settle();
    NoticeListView* list = page->list();
    QTest::mouseMove(list->viewport(), parts(page, 0).body.center());
    settle();
    EXPECT_EQ(list->readerRow(), 0);
    QTest::mouseMove(list->viewport(), parts(page, 2).body.center());
    settle();
    EXPECT_EQ(list->readerRow(), 2);
    ASSERT_NE(list->reader(), nullptr);
    EXPECT_TRUE(list->reader()->toPlainText().contains(QStringLiteral("annual")));
}

TEST_F(AnnouncementPageTest, AFailedFirstLoadShowsTheNetworkErrorWithItsTraceLine)
{
    rig.query.fail(QStringLiteral("notice.list"));
    rig.query.reply(QStringLiteral("notice.list"), notices());
    AnnouncementPage* page = open();
    settle();
    auto* panel = keyed<StatePanel>(page, QStringLiteral("announcement_error_state"));
    ASSERT_NE(panel, nullptr);
    bool found = false;
    for (QLabel* label : panel->findChildren<QLabel*>()) {
        if (label->text().startsWith(QStringLiteral("Network error, please try again later\nTrace ID: ")))
            found = true;
    }
    EXPECT_TRUE(found);
    auto* retry = keyed<QWidget>(page, QStringLiteral("announcement_retry_button"));
    ASSERT_NE(retry, nullptr);
    QTest::mouseClick(retry, Qt::LeftButton);
    settle();
    EXPECT_EQ(page->list()->rowOfKey(QStringLiteral("announcement_notice_3")), 2);
    EXPECT_TRUE(page->list()->isVisible());
}

TEST_F(AnnouncementPageTest, NoNoticesShowTheEmptyPanel)
{
    rig.query.reply(QStringLiteral("notice.list"), Json { { "items", Json::array() } });
    AnnouncementPage* page = open();
    settle();
    EXPECT_NE(keyed<QWidget>(page, QStringLiteral("announcement_empty_state")), nullptr);
    EXPECT_NE(keyed<QWidget>(page, QStringLiteral("announcement_refresh_button")), nullptr);
}

// A notice posted while the page is open shows after a tap on refresh, even while the
// cached list is fresh; the cards stay on screen while the service is asked.
TEST_F(AnnouncementPageTest, RefreshAsksTheServiceAgainAndKeepsTheCardsMeanwhile)
{
    rig.query.reply(QStringLiteral("notice.list"), notices());
    Json more = notices();
    more["items"].push_back({ { "id", 4 }, { "title", "Posted later" }, { "content", "Hello." }, { "created_at", 1765929800 } });
    rig.query.reply(QStringLiteral("notice.list"), more);
    AnnouncementPage* page = open();
    settle();
    ASSERT_EQ(page->model()->rowCount(), 3);
    auto* refresh = keyed<QAbstractButton>(page, QStringLiteral("announcement_list_refresh_button"));
    ASSERT_NE(refresh, nullptr);
    EXPECT_TRUE(refresh->isVisible());
    EXPECT_EQ(refresh->text(), QStringLiteral("Refresh"));
    rig.query.holdNext(QStringLiteral("notice.list"));
    QTest::mouseClick(refresh, Qt::LeftButton);
    settle();
    EXPECT_TRUE(keyed<QWidget>(page, QStringLiteral("announcement_refreshing"))->isVisible());
    EXPECT_FALSE(refresh->isEnabled());
    EXPECT_TRUE(page->list()->isVisible());
    EXPECT_EQ(page->model()->rowCount(), 3);
    rig.query.releaseAll();
    settle();
    EXPECT_EQ(rig.query.count(QStringLiteral("notice.list")), 2);
    EXPECT_EQ(page->list()->rowOfKey(QStringLiteral("announcement_notice_4")), 3);
    EXPECT_EQ(row(page, 3).data(AnnouncementListModel::TitleRole).toString(), QStringLiteral("Posted later"));
    EXPECT_FALSE(keyed<QWidget>(page, QStringLiteral("announcement_refreshing"))->isVisible());
    EXPECT_TRUE(refresh->isEnabled());
}

// 200 notices, half with a picture: only the cards on screen get a document and ask for
// their pictures, each picture once, and the cards keep their height once laid out.
TEST_F(AnnouncementPageTest, OnlyTheCardsOnScreenAreLaidOutAndAskForTheirPictures)
{
    Json items = Json::array();
    for (int i = 0; i < 200; ++i) {
        const std::string picture
            = "<p>Notice " + std::to_string(i) + "</p><img src=\"https://cdn.velmora.app/n" + std::to_string(i % 50) + ".png\">";
        items.push_back({ { "id", i + 1 }, { "title", "Notice " + std::to_string(i) }, { "content", i % 2 ? "Plain words." : picture },
            { "created_at", 1765929600 } });
    }
    rig.query.reply(QStringLiteral("notice.list"), Json { { "items", items } });
    AnnouncementPage* page = open();
    settle();
    NoticeListView* list = page->list();
    NoticeCardDelegate* cards = list->cardDelegate();
    ASSERT_EQ(page->model()->rowCount(), 200);
    const int built = cards->documentsBuilt();
    EXPECT_GT(built, 0);
    EXPECT_LT(built, 20);
    EXPECT_LE(fetched.size(), built);
    // A picture arrived lays its card out again, and the card then fits it.
    const int firstHeight = list->rowRect(0).height();
    EXPECT_GT(firstHeight, parts(page, 0).body.height());
    EXPECT_TRUE(list->rowRect(0).contains(parts(page, 0).card));

    list->doItemsLayout();
    settle();
    EXPECT_EQ(cards->documentsBuilt(), built) << "a new layout of the list lays out no body again";

    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    settle();
    EXPECT_LE(cards->documentsKept(), NoticeCardDelegate::kKeptDocuments);
    EXPECT_LT(cards->documentsBuilt(), 60);
    // Fifty distinct pictures among a hundred notices: none is downloaded twice.
    EXPECT_EQ(fetched.size(), QSet<QString>(fetched.begin(), fetched.end()).size());
    EXPECT_EQ(fetched.size(), images.downloadsStarted());
}

class InvitePageTest : public VirtualTimeTest {
protected:
    InvitePageNew* open(
        PanelType panel, std::optional<QString> domain = QStringLiteral("https://www.velmora.app/"), QSize size = QSize(1000, 720))
    {
        InvitePageModel::Dependencies deps;
        deps.query = rig.query.function();
        deps.cache = rig.cache.get();
        deps.inviteBaseUrl = [domain] { return domain; };
        deps.panelType = [panel] { return panel; };
        return rig.show<InvitePageNew>([deps](QWidget* parent) { return new InvitePageNew(deps, parent); }, size);
    }
    NoticesPageRig rig { clock() };
};

TEST_F(InvitePageTest, ShowsTheCodeTheLinkAndItsQrCodes)
{
    rig.query.reply(QStringLiteral("invite.info"), Json { { "codes", Json::array({ "A1" }) }, { "count", 3 }, { "commission", 12.5 } });
    InvitePageNew* page = open(PanelType::ssPanelMetron);
    settle();
    EXPECT_EQ(keyed<QLabel>(page, QStringLiteral("invite_code"))->text(), QStringLiteral("A1"));
    EXPECT_EQ(keyed<QLabel>(page, QStringLiteral("invite_count"))->text(), QStringLiteral("3"));
    EXPECT_EQ(keyed<QLabel>(page, QStringLiteral("invite_commission"))->text(), QStringLiteral("¥13"));
    auto* thumbnail = keyed<QrCodeView>(page, QStringLiteral("invite_qr_thumbnail"));
    ASSERT_NE(thumbnail, nullptr);
    EXPECT_EQ(thumbnail->text(), QStringLiteral("https://www.velmora.app/#/auth/register?code=A1"));
    EXPECT_EQ(thumbnail->correction(), QrCodeView::Correction::low);
    EXPECT_EQ(thumbnail->width(), 80);
    EXPECT_NE(keyed<QWidget>(page, QStringLiteral("invite_generate_unsupported")), nullptr);
    EXPECT_EQ(keyed<QWidget>(page, QStringLiteral("invite_generate_button")), nullptr);

    QTest::mouseClick(keyed<QWidget>(page, QStringLiteral("invite_copy_button")), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("A1"));

    QTest::mouseClick(keyed<QWidget>(page, QStringLiteral("invite_share_button")), Qt::LeftButton);
    settle();
    auto* big = keyed<QrCodeView>(rig.root.get(), QStringLiteral("invite_share_qr"));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->text(), QStringLiteral("https://www.velmora.app/#/auth/register?code=A1"));
    EXPECT_EQ(big->correction(), QrCodeView::Correction::medium);
    EXPECT_EQ(big->width(), 200);
    QTest::mouseClick(keyed<QPushButton>(rig.root.get(), QStringLiteral("invite_copy_link_button")), Qt::LeftButton);
    settle();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://www.velmora.app/#/auth/register?code=A1"));
}

TEST_F(InvitePageTest, WithoutALinkShareCopiesTheCode)
{
    rig.query.reply(QStringLiteral("invite.info"), Json { { "code", "Z9" } });
    InvitePageNew* page = open(PanelType::ssPanelMetron, std::nullopt, QSize(500, 800));
    settle();
    EXPECT_EQ(keyed<QWidget>(page, QStringLiteral("invite_qr_button")), nullptr);
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(keyed<QWidget>(page, QStringLiteral("invite_share_button")), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Z9"));
}

TEST_F(InvitePageTest, GeneratesANewCodeOnAV2boardPanel)
{
    rig.query.reply(QStringLiteral("invite.info"), Json { { "codes", Json::array({ "A1" }) } });
    rig.query.reply(QStringLiteral("invite.info"), Json { { "codes", Json::array({ "N1", "A1" }) } });
    rig.query.reply(QStringLiteral("invite.generate"), Json { { "code", "N1" } });
    InvitePageNew* page = open(PanelType::v2boardFamily);
    settle();
    rig.query.holdNext(QStringLiteral("invite.generate"));
    QTest::mouseClick(keyed<QWidget>(page, QStringLiteral("invite_generate_button")), Qt::LeftButton);
    settle();
    EXPECT_NE(keyed<QWidget>(page, QStringLiteral("invite_generate_spinner")), nullptr);
    EXPECT_TRUE(keyed<TapSurface>(page, QStringLiteral("invite_generate_button"))->isDimmed());
    rig.query.releaseAll();
    settle();
    EXPECT_EQ(keyed<QLabel>(page, QStringLiteral("invite_code"))->text(), QStringLiteral("N1"));
    EXPECT_EQ(rig.query.count(QStringLiteral("invite.generate")), 1);
}

TEST_F(InvitePageTest, AFailedLoadShowsTheErrorAndRetries)
{
    rig.query.fail(QStringLiteral("invite.info"), "Connection refused");
    rig.query.reply(QStringLiteral("invite.info"), Json { { "code", "Z9" } });
    InvitePageNew* page = open(PanelType::ssPanelMetron);
    settle();
    ASSERT_NE(keyed<QWidget>(page, QStringLiteral("invite_error_state")), nullptr);
    QTest::mouseClick(keyed<QWidget>(page, QStringLiteral("invite_retry_button")), Qt::LeftButton);
    settle();
    EXPECT_EQ(keyed<QLabel>(page, QStringLiteral("invite_code"))->text(), QStringLiteral("Z9"));
}

TEST(InviteDomain, MustBeOneABrowserMayBeSentTo)
{
    EXPECT_EQ(InvitePageNew::checkedInviteDomain(QStringLiteral(" https://www.velmora.app/ ")), QStringLiteral("https://www.velmora.app/"));
    EXPECT_EQ(InvitePageNew::checkedInviteDomain(QStringLiteral("http://www.velmora.app/")), std::nullopt);
    EXPECT_EQ(InvitePageNew::checkedInviteDomain(QStringLiteral("https://127.0.0.1:8443/invite")), std::nullopt);
    EXPECT_EQ(InvitePageNew::checkedInviteDomain(QStringLiteral("javascript:alert(1)")), std::nullopt);
    EXPECT_EQ(InvitePageNew::checkedInviteDomain(QString()), std::nullopt);
    EXPECT_EQ(InvitePageNew::checkedInviteDomain(std::nullopt), std::nullopt);
}

} // namespace
