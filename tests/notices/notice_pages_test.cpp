// The announcements and invite pages on the offscreen platform, driven by their keys.

#include "app/auth/qr/screens/qr_code_view.h"
#include "app/shell/kit/state_panel.h"
#include "app/shell/kit/tap_surface.h"
#include "app/support/announcement_list_model.h"
#include "app/support/screens/announcement_page.h"
#include "app/support/screens/content_link.h"
#include "app/support/screens/invite_page_new.h"
#include "app/support/screens/notice_card.h"
#include "app/support/screens/rich_content_view.h"
#include "tests/notices/notices_page_rig.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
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
    AnnouncementPage* open()
    {
        return rig.show<AnnouncementPage>([this](QWidget* parent) {
            return new AnnouncementPage({ rig.store.get(), rig.cache.get() }, parent);
        });
    }
    NoticesPageRig rig { clock() };
};

TEST_F(AnnouncementPageTest, ListsTheNoticesAndClearsTheBadgeOnceDisplayed)
{
    rig.prefs->seed(QStringLiteral("notice_viewed_ids"), QStringList { QStringLiteral("1") });
    rig.query.reply(QStringLiteral("notice.list"), notices());
    AnnouncementPage* page = open();
    advance(100ms);
    settle();
    auto* first = keyed<NoticeCard>(page, QStringLiteral("announcement_notice_1"));
    auto* second = keyed<NoticeCard>(page, QStringLiteral("announcement_notice_2"));
    auto* third = keyed<NoticeCard>(page, QStringLiteral("announcement_notice_3"));
    ASSERT_TRUE(first && second && third);
    EXPECT_FALSE(first->badge()->isVisible());
    EXPECT_TRUE(second->badge()->isVisible());
    EXPECT_EQ(second->badge()->text(), QStringLiteral("NEW"));
    // Undated: never new, no date.
    EXPECT_FALSE(third->badge()->isVisible());
    EXPECT_FALSE(keyed<QLabel>(third, QStringLiteral("announcement_notice_date"))->isVisible());
    EXPECT_FALSE(keyed<QLabel>(second, QStringLiteral("announcement_notice_date"))->text().isEmpty());

    // Marked once it has stayed on screen, not when it was built.
    EXPECT_EQ(rig.prefs->writeLog, QStringList());
    advance(1s);
    settle();
    EXPECT_TRUE(second->badge()->isVisible());
    advance(1500ms);
    settle();
    EXPECT_FALSE(second->badge()->isVisible());
    EXPECT_EQ(std::get<QStringList>(*rig.prefs->persisted(QStringLiteral("notice_viewed_ids"))),
        (QStringList { QStringLiteral("1"), QStringLiteral("2") }));
}

TEST_F(AnnouncementPageTest, OpensSafeLinksAndRefusesImagesOffTheOperatorsHosts)
{
    rig.query.reply(QStringLiteral("notice.list"), notices());
    AnnouncementPage* page = open();
    settle();
    auto* card = keyed<NoticeCard>(page, QStringLiteral("announcement_notice_2"));
    ASSERT_TRUE(card && card->body() && card->body()->browser());
    NoticeTextBrowser* browser = card->body()->browser();
    EXPECT_TRUE(browser->toPlainText().contains(QStringLiteral("[image: host-not-allowed]")));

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
    EXPECT_NE(keyed<NoticeCard>(page, QStringLiteral("announcement_notice_3")), nullptr);
}

TEST_F(AnnouncementPageTest, NoNoticesShowTheEmptyPanel)
{
    rig.query.reply(QStringLiteral("notice.list"), Json { { "items", Json::array() } });
    AnnouncementPage* page = open();
    settle();
    EXPECT_NE(keyed<QWidget>(page, QStringLiteral("announcement_empty_state")), nullptr);
    EXPECT_NE(keyed<QWidget>(page, QStringLiteral("announcement_refresh_button")), nullptr);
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
