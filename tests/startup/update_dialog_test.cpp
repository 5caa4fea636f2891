#include "app/startup/widgets/update_dialog.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QPushButton>

using namespace Qt::StringLiterals;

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

} // namespace
