// Guards the look of the announcements and invite pages: cards with and without the "NEW"
// badge and a rendered HTML and Markdown body; the invite figures, code card, QR thumbnail and
// steps; in both themes, in a left-to-right and a right-to-left language. The reference
// images were checked by eye; a run with VELMORA_UPDATE_SCREENSHOTS=1 writes new ones.

#include "app/support/screens/announcement_page.h"
#include "app/support/screens/invite_page_new.h"
#include "tests/notices/notices_page_rig.h"
#include "tests/support/fixtures.h"
#include "tests/support/screenshot_compare.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using Shot = ScreenshotShot;

class NoticesScreenshotTest : public VirtualTimeTest, public ::testing::WithParamInterface<Shot> {
protected:
    bool arabic() const { return QLatin1String(GetParam().language) == QLatin1String("ar"); }
    AppThemeMode mode() const
    {
        return QLatin1String(GetParam().mode) == QLatin1String("light") ? AppThemeMode::light : AppThemeMode::dark;
    }
    QString name(const char* page) const
    {
        return QStringLiteral("%1_%2_%3.png").arg(QLatin1String(page), QLatin1String(GetParam().mode), QLatin1String(GetParam().language));
    }
};

Json noticeList(bool arabic)
{
    Json items = Json::array();
    items.push_back({ { "id", 11 }, { "title", arabic ? "ترقية الشبكة الليلة" : "Network upgrade tonight" },
        { "content",
            arabic
                ? "<p>نقوم الليلة بترقية عقد <strong>طوكيو</strong>. راجع <a href=\"https://status.velmora.app\">صفحة الحالة</a>.</p>"
                : "<p>We are upgrading the <strong>Tokyo</strong> entries tonight. See the <a href=\"https://status.velmora.app\">status "
                  "page</a>.</p><img src=\"https://tracker.example.net/p.png\">" },
        { "created_at", 1765972800 } });
    items.push_back({ { "id", 12 }, { "title", arabic ? "خطط جديدة" : "New plans" },
        { "content",
            arabic ? "## خطط الربيع\n\n- **سنوية**: شهران مجانًا\n- اكتب إلى [الدعم](mailto:support@velmora.app)"
                   : "## Spring plans\n\n- **Annual**: two months free\n- Write to [support](mailto:support@velmora.app)" },
        { "created_at", 1765108800 } });
    return Json { { "items", items } };
}

TEST_P(NoticesScreenshotTest, AnnouncementsMatchTheirReference)
{
    NoticesPageRig rig(clock(), mode(), QString::fromLatin1(GetParam().language));
    rig.prefs->seed(QStringLiteral("notice_viewed_ids"), QStringList { QStringLiteral("12") });
    rig.query.reply(QStringLiteral("notice.list"), noticeList(arabic()));
    rig.show<AnnouncementPage>(
        [&rig](QWidget* parent) {
            return new AnnouncementPage({ rig.store.get(), rig.cache.get() }, parent);
        },
        QSize(900, 640));
    advance(400ms);
    const QImage image = rig.root->grab().toImage().convertToFormat(QImage::Format_RGB32);
    expectMatchesReference(image, QStringLiteral(VELMORA_SCREENSHOT_DIR), name("announcements"));
}

TEST_P(NoticesScreenshotTest, InvitePageMatchesItsReference)
{
    NoticesPageRig rig(clock(), mode(), QString::fromLatin1(GetParam().language));
    rig.query.reply(
        QStringLiteral("invite.info"), Json { { "codes", Json::array({ "VLM2026" }) }, { "count", 7 }, { "commission", 86.4 } });
    InvitePageModel::Dependencies deps;
    deps.query = rig.query.function();
    deps.cache = rig.cache.get();
    deps.inviteBaseUrl = [] { return std::optional<QString>(QStringLiteral("https://www.velmora.app/")); };
    deps.panelType = [] { return PanelType::v2boardFamily; };
    rig.show<InvitePageNew>([deps](QWidget* parent) { return new InvitePageNew(deps, parent); }, QSize(1000, 640));
    advance(400ms);
    const QImage image = rig.root->grab().toImage().convertToFormat(QImage::Format_RGB32);
    expectMatchesReference(image, QStringLiteral(VELMORA_SCREENSHOT_DIR), name("invite"));
}

INSTANTIATE_TEST_SUITE_P(ThemesLanguages, NoticesScreenshotTest, themesAndLanguages(), shotName);

} // namespace
