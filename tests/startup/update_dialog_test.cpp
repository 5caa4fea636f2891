#include "app/shell/app_overlay.h"
#include "app/shell/kit/app_feedback_toast.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/user_visible_error_environment.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/modal_route.h"
#include "app/shell/navigator.h"
#include "app/shell/overlay_entry.h"
#include "app/startup/update_service.h"
#include "app/startup/widgets/update_dialog.h"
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
    EXPECT_FALSE(first->isFlat());
    EXPECT_TRUE(second->isFlat());
    EXPECT_EQ(first->text(), u"Link 0"_s);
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
