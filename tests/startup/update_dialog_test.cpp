#include "app/shell/app_overlay.h"
#include "app/shell/kit/app_feedback_toast.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/user_visible_error_environment.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/shell/overlay_entry.h"
#include "app/startup/desktop/update_service.h"
#include "app/startup/screens/update_dialog.h"
#include "app/transport/developer_configuration.h"

#include "tests/support/fake_user_visible_error_environment.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

UpdateInfo infoWith(bool force, int links)
{
    UpdateInfo info;
    info.hasUpdate = true;
    info.force = force;
    info.latestVersion = u"1.3.0"_s;
    for (int i = 0; i < links; ++i)
        info.links << UpdateDownloadLink { u"Link %1"_s.arg(i), u"https://download.example/%1"_s.arg(i) };
    return info;
}

TEST(UpdateDialogView, AForcedDialogHasNoLaterAndTheFirstLinkIsTheRecommendedOne)
{
    QLocale::setDefault(QLocale(QLocale::English));
    UpdateDialog forced(infoWith(true, 2), {});
    EXPECT_EQ(forced.objectName(), u"update_dialog_surface"_s);
    EXPECT_EQ(forced.findChild<QPushButton*>(u"update_later"_s), nullptr);
    auto* first = forced.findChild<QPushButton*>(u"update_download_0"_s);
    auto* second = forced.findChild<QPushButton*>(u"update_download_1"_s);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->property("recommended").toBool());
    EXPECT_FALSE(second->property("recommended").toBool());
    EXPECT_EQ(first->property("buttonLook").toString(), u"filled"_s);
    EXPECT_EQ(second->property("buttonLook").toString(), u"outlined"_s);
    EXPECT_EQ(first->text(), u"Link 0"_s);

    forced.resize(400, forced.heightForWidth(400));
    forced.show();
    const AppColors colors = AppColors::of(first);
    const QImage filled = first->grab().toImage();
    EXPECT_EQ(filled.pixel(6, filled.height() / 2), colors.accent);
    const QImage outlined = second->grab().toImage();
    EXPECT_EQ(outlined.pixel(0, outlined.height() / 2), colors.border);
    EXPECT_NE(outlined.pixel(6, outlined.height() / 2), colors.accent);
}

TEST(UpdateDialogView, ShowsItsPartsTopToBottomUnderAnUpdateIconInACircle)
{
    QLocale::setDefault(QLocale(QLocale::English));
    UpdateInfo info = infoWith(true, 2);
    info.releaseNotes = u"Faster start-up."_s;
    UpdateDialog forced(info, {});
    forced.resize(400, forced.heightForWidth(400));
    forced.show();
    auto* icon = forced.findChild<RoundedBox*>(u"update_dialog_icon"_s);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->width(), icon->height());
    EXPECT_EQ(icon->radius(), icon->width() / 2.0);
    EXPECT_NE(icon->findChild<IconView*>(), nullptr);
    QList<int> tops;
    for (const char* key : { "update_dialog_icon", "update_dialog_title", "update_dialog_version", "update_dialog_required",
             "update_dialog_notes", "update_download_0", "update_download_1" }) {
        QWidget* w = forced.findChild<QWidget*>(QString::fromLatin1(key));
        ASSERT_NE(w, nullptr) << key;
        EXPECT_TRUE(w->isVisible()) << key;
        tops << w->mapTo(&forced, QPoint()).y();
    }
    EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end()) && std::adjacent_find(tops.begin(), tops.end()) == tops.end())
        << QDebug::toString(tops).toStdString();
}

struct LabelCase {
    const char* name;
    const char* text;
};

class UpdateDownloadLabels : public ::testing::TestWithParam<LabelCase> { };

TEST_P(UpdateDownloadLabels, ALongNameStopsAtTwoLinesWithAnEllipsis)
{
    const QString name = QString::fromUtf8(GetParam().text);
    UpdateDownloadButton button(name, false);
    const int width = 352;
    const QStringList lines = button.linesFor(width);
    ASSERT_EQ(lines.size(), 2) << lines.join(u'|').toStdString();
    EXPECT_TRUE(lines.last().endsWith(u'…')) << lines.last().toStdString();
    const QFontMetrics metrics(button.font());
    for (const QString& line : lines)
        EXPECT_LE(metrics.horizontalAdvance(line), width - 32) << line.toStdString();
    EXPECT_TRUE(name.startsWith(lines.first())) << lines.first().toStdString();
    EXPECT_EQ(button.text(), name);
    // No taller than two lines of text.
    EXPECT_LE(button.heightForWidth(width), 2 * metrics.lineSpacing() + 24);
}

INSTANTIATE_TEST_SUITE_P(Names, UpdateDownloadLabels,
    ::testing::Values(LabelCase { "words",
                          "Download the Debian package for 64-bit Intel and AMD processors from the primary mirror in Europe, "
                          "with the release notes and the checksums of every file in the release" },
        LabelCase { "one_token",
            "velmora_1.3.0_amd64_with_a_very_long_build_suffix_that_has_no_space_anywhere_in_it_at_all_0123456789_"
            "abcdefghijklmnopqrstuvwxyz_0123456789" },
        LabelCase { "chinese",
            "下载适用于六十四位英特尔与超威处理器的安装包，包含发行说明以及本次发布中每一个文件的校验值和签名信息，"
            "另附离线安装所需的全部依赖组件与中文使用手册" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateDownloadButtonLines, ANameThatFitsIsShownWhole)
{
    UpdateDownloadButton button(u"alpha beta"_s, true);
    const QFontMetrics metrics(button.font());
    EXPECT_EQ(button.linesFor(352), QStringList { u"alpha beta"_s });
    // Too narrow for both words: two lines, nothing cut.
    const int narrow = metrics.horizontalAdvance(u"alpha"_s) + 32 + 4;
    EXPECT_EQ(button.linesFor(narrow), (QStringList { u"alpha"_s, u"beta"_s }));
    EXPECT_GT(button.heightForWidth(narrow), button.heightForWidth(352));
    EXPECT_GE(button.heightForWidth(352), 48);
}

TEST(UpdateDialogView, LaterRunsTheSkip)
{
    int skips = 0;
    UpdateDialog optional(infoWith(false, 1), [&skips] { ++skips; });
    auto* later = optional.findChild<QPushButton*>(u"update_later"_s);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->text(), u"Later"_s);
    later->click();
    EXPECT_EQ(skips, 1);
}

TEST(UpdateDialogView, AForcedUpdateWithoutLinksShowsNothing)
{
    const Future<void> shown = showUpdateDialog(nullptr, {}, infoWith(true, 0));
    EXPECT_TRUE(shown.isReady());
}

TEST(UpdateDialogView, AnInvalidLinkIsNeverOpened)
{
    int opened = 0;
    openDownloadLink(nullptr, u"http://download.example/x"_s, [&opened](const QUrl&) {
        ++opened;
        return true;
    });
    EXPECT_EQ(opened, 0);
}

TEST(UpdateLinkFilter, TheProductionCheckAcceptsOnlyTheServicesDownloadHost)
{
    // As the application view installs it.
    UpdateService::installProductionLinkFilter(isDownloadLinkAccepted);
    // The built-in host; a developer configuration naming another one is not set here.
    EXPECT_EQ(UserVisibleErrorEnvironment::instance().allowedDownloadHosts(), QStringList { u"downloads.velmora.app"_s });
    const struct {
        const char* url;
        bool accepted;
    } cases[] = {
        { "https://downloads.velmora.app/velmora_1.2.41_amd64.deb", true },
        { "https://DOWNLOADS.Velmora.app:443/velmora.deb", true },
        { "https://downloads.velmora.test/velmora_1.2.41_amd64.deb", false },
        { "https://evil.example/velmora.deb", false },
        { "https://downloads.velmora.app.evil.example/velmora.deb", false },
        { "http://downloads.velmora.app/velmora.deb", false },
        { "https://downloads.velmora.app:8443/velmora.deb", false },
        { "https://someone@downloads.velmora.app/velmora.deb", false },
        { " https://downloads.velmora.app/velmora.deb", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateService::productionAcceptsLink(QString::fromLatin1(c.url)), c.accepted) << c.url;

    const UpdateInfo info = UpdateInfo::fromJson(Json::parse(R"({"has_update": true, "download_urls": [
        {"name": "Elsewhere", "url": "https://evil.example/velmora.deb"},
        {"name": "Debian package", "url": "https://downloads.velmora.app/velmora_1.2.41_amd64.deb"}]})"),
        &UpdateService::productionAcceptsLink);
    EXPECT_TRUE(info.hasUpdate);
    ASSERT_EQ(info.links.size(), 1);
    EXPECT_EQ(info.links[0].name, u"Debian package"_s);
}

TEST(UpdateLinkFilter, StoreHostsJoinTheDownloadHostOnlyOnTheMobilePlatforms)
{
    const struct {
        const char* platform;
        QStringList hosts;
    } cases[] = {
        { "windows", { u"downloads.velmora.app"_s } },
        { "linux", { u"downloads.velmora.app"_s } },
        { "Android", { u"downloads.velmora.app"_s, u"play.google.com"_s } },
        { "ios", { u"downloads.velmora.app"_s, u"apps.apple.com"_s } },
        { "macOS", { u"downloads.velmora.app"_s, u"apps.apple.com"_s } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(downloadHostsForPlatform(QString::fromLatin1(c.platform)), c.hosts) << c.platform;
}

TEST(UpdateLinkFilter, ADeveloperBuildTakesTheDownloadHostOfItsConfiguration)
{
    const QByteArray saved = qgetenv("VELMORA_DEV_DOWNLOAD_HOST");
    const struct {
        const char* value;
        const char* host;
    } cases[] = {
        { " Downloads.Velmora.Test ", "downloads.velmora.test" },
        { "https://downloads.velmora.test/", "" },
        { "downloads.velmora.test:8443", "" },
        { "someone@downloads.velmora.test", "" },
        { "downloads.velmora.test/files", "" },
        { "", "" },
    };
    for (const auto& c : cases) {
        qputenv("VELMORA_DEV_DOWNLOAD_HOST", c.value);
        const QString expected = DeveloperConfiguration::compiledIn() ? QString::fromLatin1(c.host) : QString();
        EXPECT_EQ(DeveloperConfiguration::fromEnvironment().downloadHost(), expected) << c.value;
    }
    if (saved.isNull())
        qunsetenv("VELMORA_DEV_DOWNLOAD_HOST");
    else
        qputenv("VELMORA_DEV_DOWNLOAD_HOST", saved);
}

// Takes the https links the dialog asks the system to open.
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

class UpdateDialogRouteTest : public VirtualTimeTest {
protected:
    UpdateDialogRouteTest()
    {
        LocaleController::instance().setLocale(QLocale(QLocale::English));
        host.resize(1000, 700);
        overlay = new AppOverlay(&host);
        navigator = new Navigator(&host);
        navigator->resize(host.size());
        page = new QWidget;
        field = new QLineEdit(page);
        navigator->push(page);
        host.show();
        QApplication::setActiveWindow(&host);
        field->setFocus();
        QDesktopServices::setUrlHandler(u"https"_s, &catcher, "open");
    }
    ~UpdateDialogRouteTest() override
    {
        QDesktopServices::unsetUrlHandler(u"https"_s);
        LocaleController::instance().setLocale(QLocale(QLocale::English));
        QLocale::setDefault(QLocale(QLocale::English));
        advance(10000ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    UpdateInfo linksOnTheAllowedHost(bool force) const
    {
        UpdateInfo info = infoWith(force, 2);
        info.links[0].url = u"https://dl.velmora.test/velmora_1.3.0_amd64.deb"_s;
        return info;
    }
    QString toastText() const
    {
        OverlayEntry* entry = currentToastEntry();
        auto* toast = entry ? qobject_cast<AppFeedbackToast*>(entry->content()) : nullptr;
        return toast ? toast->findChild<QLabel*>(u"app_feedback_message"_s)->text() : QString();
    }
    void dropToast()
    {
        advance(10000ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    FakeUserVisibleErrorEnvironment env; // allows "dl.velmora.test"
    LinkCatcher catcher;
    QWidget host;
    AppOverlay* overlay;
    Navigator* navigator;
    QWidget* page;
    QLineEdit* field;
};

TEST_F(UpdateDialogRouteTest, OnlyANonForcedDialogIsDismissedByATapOutsideOrEscape)
{
    const struct {
        bool force;
        bool escape;
    } cases[] = { { true, false }, { true, true }, { false, false }, { false, true } };
    for (const auto& c : cases) {
        int skips = 0;
        const Future<void> closed = showUpdateDialog(
            page, [&skips] { ++skips; }, linksOnTheAllowedHost(c.force));
        ModalRoute* route = navigator->topModal();
        ASSERT_NE(route, nullptr);
        EXPECT_EQ(route->barrierDismissible(), !c.force);
        if (c.escape) {
            // The key goes where the focus is, which the route took from the page's field.
            QWidget* focused = QApplication::focusWidget();
            ASSERT_TRUE(focused == route || route->isAncestorOf(focused)) << (focused ? focused->objectName().toStdString() : "none");
            QTest::keyClick(focused, Qt::Key_Escape);
        } else {
            QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(3, 3));
        }
        EXPECT_EQ(closed.isReady(), !c.force) << c.force << c.escape;
        EXPECT_EQ(navigator->topModal() == nullptr, !c.force) << c.force << c.escape;
        EXPECT_EQ(skips, 0); // a dismissal is not "Later"
        if (!closed.isReady())
            route->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(UpdateDialogRouteTest, ADownloadOpensTheBrowserAndLeavesAForcedDialogOpen)
{
    const Future<void> closed = showUpdateDialog(page, {}, linksOnTheAllowedHost(true));
    auto* download = navigator->findChild<QPushButton*>(u"update_download_0"_s);
    ASSERT_NE(download, nullptr);
    download->click();
    EXPECT_EQ(catcher.opened, QList<QUrl> { QUrl(u"https://dl.velmora.test/velmora_1.3.0_amd64.deb"_s) });
    EXPECT_FALSE(closed.isReady());
    EXPECT_NE(navigator->topModal(), nullptr);
    EXPECT_EQ(toastText(), QString());

    // The second link is not on the allowed host: nothing opens, the dialog stays.
    navigator->findChild<QPushButton*>(u"update_download_1"_s)->click();
    EXPECT_EQ(catcher.opened.size(), 1);
    EXPECT_TRUE(toastText().startsWith(u"The download link is invalid."_s)) << toastText().toStdString();
    EXPECT_FALSE(closed.isReady());
    navigator->topModal()->close();
}

TEST_F(UpdateDialogRouteTest, TheDialogNeverPassesEightySixPercentOfTheHeightAndScrollsBeyondIt)
{
    const struct {
        int height;
        int links;
        bool notes;
        bool scrolls;
    } cases[] = {
        { 700, 1, false, false },
        { 700, 12, true, true },
        { 400, 6, true, true },
        { 240, 1, false, true },
    };
    for (const auto& c : cases) {
        navigator->resize(1000, c.height);
        UpdateInfo info = linksOnTheAllowedHost(false);
        while (info.links.size() < c.links)
            info.links << UpdateDownloadLink { u"Mirror %1"_s.arg(info.links.size()), u"https://dl.velmora.test/m"_s };
        info.links.resize(c.links);
        if (c.notes)
            info.releaseNotes = u"Fixes and improvements.\n"_s.repeated(20);
        showUpdateDialog(page, {}, info);
        ModalRoute* route = navigator->topModal();
        ASSERT_NE(route, nullptr);
        QWidget* frame = route->panel();
        auto* dialog = frame->findChild<UpdateDialog*>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_LE(frame->height(), int(c.height * 0.86)) << c.height << " " << c.links;
        EXPECT_LE(dialog->width(), 400);
        EXPECT_EQ(dialog->width(), 400) << "room for its full width";
        QScrollBar* bar = dialog->scrollArea()->verticalScrollBar();
        EXPECT_EQ(bar->maximum() > 0, c.scrolls) << c.height << " " << c.links;
        if (!c.scrolls) {
            // Short enough: its natural height, not the cap.
            EXPECT_LT(frame->height(), int(c.height * 0.86));
        }
        // The cap follows the window.
        navigator->resize(1000, 300);
        EXPECT_LE(frame->height(), 258);
        EXPECT_GT(bar->maximum(), 0);
        route->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(UpdateDialogRouteTest, LinkErrorsFollowTheAppsLanguageNotTheSystemLocale)
{
    const auto refuse = [](const QUrl&) { return false; };
    QLocale::setDefault(QLocale(QLocale::English));
    LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China));
    openDownloadLink(page, u"http://dl.velmora.test/velmora.deb"_s, refuse);
    EXPECT_TRUE(toastText().startsWith(u"下载链接无效"_s)) << toastText().toStdString();
    dropToast();
    openDownloadLink(page, u"https://dl.velmora.test/velmora.deb"_s, refuse);
    EXPECT_TRUE(toastText().startsWith(u"无法打开下载链接"_s)) << toastText().toStdString();
    dropToast();

    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    LocaleController::instance().setLocale(QLocale(QLocale::English));
    openDownloadLink(page, u"https://dl.velmora.test/velmora.deb"_s, refuse);
    EXPECT_TRUE(toastText().startsWith(u"Could not open the download link."_s)) << toastText().toStdString();
}

} // namespace

#include "update_dialog_test.moc"
